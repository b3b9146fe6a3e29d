#include "net/admission.h"

namespace intercom::board {

namespace {

using namespace std::chrono_literals;

// Connections an address may open past its share that are still told so
// (503); any more are closed at once, so that refusals cannot take the
// places they refuse.
constexpr size_t kOverShareAnswered = 8;
constexpr auto kOverShareRetry = 5s;

}  // namespace

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    address_ = std::move(other.address_);
    overShare_ = other.overShare_;
    other.gate_ = nullptr;
  }
  return *this;
}

void Admission::release() {
  if (gate_) gate_->leave(address_);
  gate_ = nullptr;
}

ConnectionGate::ConnectionGate(size_t cap, size_t perAddress,
                               TrustedProxies proxies)
    : cap_(cap), perAddress_(perAddress), proxies_(std::move(proxies)) {}

Admission ConnectionGate::admit(const std::string& peer) {
  if (counts_.open >= cap_) {
    ++counts_.refused;
    return {};
  }
  // A proxy's connections carry many clients: the cap alone holds them, and
  // each client's share of streams once its requests tell who it is.
  if (isTrustedProxy(peer, proxies_)) {
    ++counts_.open;
    return Admission(this, std::nullopt, false);
  }
  const size_t held = shares_.held(peer);
  if (held >= perAddress_ + kOverShareAnswered) {
    ++counts_.refused;
    return {};
  }
  const bool over = held >= perAddress_;
  if (over) ++counts_.overShare;
  shares_.take(peer);
  ++counts_.open;
  return Admission(this, peer, over);
}

void ConnectionGate::leave(const std::optional<std::string>& address) {
  if (address) shares_.give(*address);
  --counts_.open;
}

Reply overShareReply(const char* what) {
  Reply reply = jsonError(
      http::status::service_unavailable,
      std::string("too many ") + what + " from one address; try again later");
  reply.retryAfter = kOverShareRetry;
  return reply;
}

}  // namespace intercom::board
