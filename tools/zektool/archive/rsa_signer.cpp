/*
 * Loads an RSA private key from a PEM file and prepares streaming signatures with SHA-384 and PKCS
 * #1 v1.5 padding. An encrypted key's passphrase is read from /dev/tty with echo off, through
 * OpenSSL's password callback. The key is then checked for type and size before the digest-sign
 * context is set up. Callers feed data through update() in any number of pieces and call finish()
 * once. The OpenSSL objects live in State behind a pointer, so the header needs no OpenSSL
 * includes.
 */
#include "zektool/archive/rsa_signer.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "zektool/util/failure.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

constexpr int kMinimumKeyBits = 2048;

// Turns echo off on a terminal for as long as it lives.
class EchoOff {
 public:
  // active_ is set only when the terminal's attributes could be read, so the destructor restores
  // only settings it actually saved.
  explicit EchoOff(int tty) : tty_(tty), active_(tcgetattr(tty, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSADRAIN lets pending output finish before echo changes.
    tcsetattr(tty_, TCSADRAIN, &quiet);
  }
  ~EchoOff() {
    if (active_) tcsetattr(tty_, TCSADRAIN, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int tty_;
  termios saved_;
  bool active_;
};

bool write_text(int fd, const std::string& text) {
  // A partial write counts as failure.
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// OpenSSL's PEM password callback: asks on the terminal without echo. Returns the length of
// the passphrase, or -1 when there is no terminal to ask on (the key then fails to load).
int ask_passphrase_on_terminal(char* buffer, int size, int /*rwflag*/, void* key_path) {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  // With size 1 or less there is no room for even one character beside the terminator.
  if (tty.get() < 0 || size <= 1) return -1;
  int length = 0;
  {
    // Echo goes off before the prompt appears, so nothing typed after it is shown.
    EchoOff quiet(tty.get());
    if (!write_text(tty.get(),
                    "Passphrase for " + *static_cast<const std::string*>(key_path) + ": "))
      return -1;
    char c;
    // Input is read one byte at a time until newline, carriage return, end or error. Bytes beyond
    // size - 1 are read and dropped, so the whole line is consumed: with size 5, typing "abcdefg"
    // stores "abcd" and returns 4.
    while (read(tty.get(), &c, 1) == 1 && c != '\n' && c != '\r') {
      if (length < size - 1) buffer[length++] = c;
    }
  }
  // EchoOff has already restored echo when its block ended, before this newline is written.
  write_text(tty.get(), "\n");  // only tidies the terminal
  return length;
}

}  // namespace

struct RsaSigner::State {
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* context = nullptr;
  // OpenSSL's free functions accept null, so a State left half-built by a throwing constructor is
  // freed correctly.
  ~State() {
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
  }
};

RsaSigner::RsaSigner(const std::string& key_path) : state_(std::make_unique<State>()) {
  UniqueFile file = open_file(key_path, "rb");
  // The callback receives this copy through a void pointer and casts it back to a std::string.
  std::string path_for_prompt = key_path;
  state_->key =
      PEM_read_PrivateKey(file.get(), nullptr, ask_passphrase_on_terminal, &path_for_prompt);
  if (state_->key == nullptr)
    throw Failure("cannot load the private key " + key_path +
                  " (wrong passphrase or not a PEM key)");
  if (EVP_PKEY_get_base_id(state_->key) != EVP_PKEY_RSA)
    throw Failure("the key " + key_path + " is not an RSA key");
  if (EVP_PKEY_get_bits(state_->key) < kMinimumKeyBits) {
    throw Failure("the key " + key_path + " is shorter than 2048 bits");
  }
  state_->context = EVP_MD_CTX_new();
  EVP_PKEY_CTX* key_context = nullptr;
  // key_context belongs to the digest context; RSA padding can be set on it only after
  // EVP_DigestSignInit has filled it in.
  if (state_->context == nullptr ||
      EVP_DigestSignInit(state_->context, &key_context, EVP_sha384(), nullptr, state_->key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) {
    throw Failure("cannot set up signing with " + key_path);
  }
}

RsaSigner::~RsaSigner() = default;

std::size_t RsaSigner::signature_length() const {
  return static_cast<std::size_t>(EVP_PKEY_get_size(state_->key));
}

void RsaSigner::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestSignUpdate(state_->context, data.data(), data.size()) != 1)
    throw Failure("signing failed");
}

std::vector<std::uint8_t> RsaSigner::finish() {
  // The buffer starts at the key's maximum size; EVP_DigestSignFinal writes the actual length, and
  // the resize trims to it.
  std::vector<std::uint8_t> signature(signature_length());
  std::size_t length = signature.size();
  if (EVP_DigestSignFinal(state_->context, signature.data(), &length) != 1)
    throw Failure("signing failed");
  signature.resize(length);
  return signature;
}

}  // namespace zektool
