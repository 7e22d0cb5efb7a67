/*
 * Sends the transfer on construction, then awaits its mailbox until something is delivered or the
 * transfer is abandoned; cancel() and the destructor stop it only once.
 */
#include "check/exchange.hpp"

#include <utility>

namespace sentrel::check {

Exchange::Exchange(HttpClient& client, std::shared_ptr<Transfer> transfer)
    : client_(client), transfer_(std::move(transfer)) {
  client_.send(transfer_);
}

Exchange::~Exchange() { cancel(); }

void Exchange::cancel() {
  // Makes repeated cancels, and the destructor after a cancel or an ended transfer, do nothing.
  if (transfer_->abandoned() || transfer_->ended()) return;
  client_.cancel(transfer_);
  transfer_->abandon();
}

asio::awaitable<Result<ResponseHead, TransferFailure>> Exchange::response() {
  Delivery& mailbox = transfer_->mailbox();
  // The mailbox is checked again after every wait; abandonment ends the loop even with nothing
  // delivered.
  while (!mailbox.head && !mailbox.failure && !transfer_->abandoned())
    co_await transfer_->async_wait(asio::use_awaitable);
  if (mailbox.head) co_return std::move(*mailbox.head);
  if (mailbox.failure) co_return std::move(*mailbox.failure);
  co_return aborted_failure();
}

asio::awaitable<BodyEnd> Exchange::body_end() {
  Delivery& mailbox = transfer_->mailbox();
  while (!mailbox.body_end && !transfer_->abandoned())
    co_await transfer_->async_wait(asio::use_awaitable);
  if (mailbox.body_end) co_return std::move(*mailbox.body_end);
  // Abandoned before a body end: the Aborted failure is returned instead.
  co_return BodyEnd{0, false, aborted_failure()};
}

}  // namespace sentrel::check
