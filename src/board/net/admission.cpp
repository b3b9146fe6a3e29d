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
    place_ = other.place_;
    overShare_ = other.overShare_;
    other.gate_ = nullptr;
  }
  return *this;
}

void Admission::waiting(std::function<void()> giveUp) {
  if (gate_) gate_->setIdle(place_, std::move(giveUp));
}

void Admission::busy() {
  if (gate_) gate_->setBusy(place_);
}

void Admission::release() {
  if (gate_) gate_->leave(place_);
  gate_ = nullptr;
}

ConnectionGate::ConnectionGate(size_t cap, size_t perAddress,
                               TrustedProxies proxies)
    : cap_(cap), perAddress_(perAddress), proxies_(std::move(proxies)) {}

Admission ConnectionGate::admit(const std::string& peer) {
  const auto found = holders_.find(peer);
  const size_t held = found == holders_.end() ? 0 : found->second.held;
  // A proxy's connections carry many clients: the cap alone holds them, and
  // each client's share of streams once its requests tell who it is.
  const bool proxy = isTrustedProxy(peer, proxies_);
  if ((!proxy && held >= perAddress_ + kOverShareAnswered) ||
      (counts_.open >= cap_ && !makeRoomFor(held))) {
    ++counts_.refused;
    return {};
  }
  const bool over = !proxy && held >= perAddress_;
  if (over) ++counts_.overShare;
  const std::uint64_t place = ++next_;
  places_.emplace(place, Place{peer, std::nullopt, {}});
  ++holders_[peer].held;
  ++counts_.open;
  return Admission(this, place, over);
}

bool ConnectionGate::makeRoomFor(size_t newcomerHolds) {
  // The holder of the most, of those with an idle connection; between
  // equals, the one whose idle connection waited longest.
  const Holder* biggest = nullptr;
  for (const auto& [peer, holder] : holders_) {
    if (holder.idle.empty() || holder.held <= newcomerHolds) continue;
    if (!biggest || holder.held > biggest->held ||
        (holder.held == biggest->held &&
         holder.idle.begin()->first < biggest->idle.begin()->first))
      biggest = &holder;
  }
  if (!biggest) return false;
  const std::uint64_t place = biggest->idle.begin()->second;
  std::function<void()> giveUp = std::move(places_.at(place).giveUp);
  leave(place);
  ++counts_.givenUp;
  // Its connection closes now; its token, when it goes, finds no place.
  giveUp();
  return true;
}

void ConnectionGate::setIdle(std::uint64_t place,
                             std::function<void()> giveUp) {
  setBusy(place);
  const auto found = places_.find(place);
  if (found == places_.end()) return;
  found->second.idleSince = ++next_;
  found->second.giveUp = std::move(giveUp);
  holders_.at(found->second.peer).idle.emplace(next_, place);
}

void ConnectionGate::setBusy(std::uint64_t place) {
  const auto found = places_.find(place);
  if (found == places_.end() || !found->second.idleSince) return;
  holders_.at(found->second.peer).idle.erase(*found->second.idleSince);
  found->second.idleSince.reset();
  found->second.giveUp = nullptr;
}

void ConnectionGate::leave(std::uint64_t place) {
  const auto found = places_.find(place);
  if (found == places_.end()) return;
  setBusy(place);
  const auto holder = holders_.find(found->second.peer);
  if (--holder->second.held == 0) holders_.erase(holder);
  places_.erase(found);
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
