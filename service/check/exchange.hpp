// A check's side of its transfer in the shared HTTP client: what the check awaits on its worker.
#pragma once

#include <memory>

#include "check/http_client.hpp"
#include "check/response_head.hpp"
#include "check/transfer.hpp"
#include "check/transfer_failure.hpp"
#include "common/asio.hpp"
#include "common/result.hpp"

namespace sentrel::check {

class Exchange {
 public:
  // Hands `transfer` to `client`, which starts it at once.
  Exchange(HttpClient& client, std::shared_ptr<Transfer> transfer);
  // Dropping an exchange whose transfer still runs cancels the transfer.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The response head, delivered with the first body byte of the final response or when the
  // transfer ends without a body, or the failure that ended the transfer before that.
  asio::awaitable<Result<ResponseHead, TransferFailure>> response();

  // After a response: how its body ended.
  asio::awaitable<BodyEnd> body_end();

  // Ends the transfer now. Waits in progress and later ones complete at once, with an Aborted
  // failure where nothing was delivered.
  void cancel();

 private:
  HttpClient& client_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace sentrel::check
