#include "net/event_streams.h"

namespace intercom::board {

namespace {

// A comment keeps proxies and NAT from closing a quiet stream; a page never
// sees comments, so the same frame carries an event it does see, with the
// interval in milliseconds: a page that hears nothing for a few of them
// knows the stream is dead even where no error will ever tell it.
std::string keepAliveFrame(std::chrono::milliseconds interval) {
  return ": keep-alive\nevent: alive\ndata: " +
         std::to_string(interval.count()) + "\n\n";
}

}  // namespace

EventStreams::EventStreams(std::chrono::milliseconds keepAlive,
                           size_t perAddress)
    : perAddress_(perAddress), keepAlive_(makeEvent(keepAliveFrame(keepAlive))) {}

bool EventStreams::subscribe(EventSink* sink, const std::string& client) {
  if (streams_.count(sink)) return true;
  if (shares_.held(client) >= perAddress_) {
    ++overShare_;
    return false;
  }
  shares_.take(client);
  streams_.emplace(sink, client);
  return true;
}

void EventStreams::unsubscribe(EventSink* sink) {
  const auto found = streams_.find(sink);
  if (found == streams_.end()) return;
  shares_.give(found->second);
  streams_.erase(found);
}

void EventStreams::broadcast(EventPtr event) {
  forEachStream([&](EventSink& sink) { sink.push(event); });
}

void EventStreams::announce(long long tag, EventPtr event) {
  forEachStream([&](EventSink& sink) { sink.pushLatest(event, tag); });
}

void EventStreams::heartbeat() { broadcast(keepAlive_); }

std::vector<EventPtr> EventStreams::openingEvents(
    std::vector<EventPtr> current) const {
  static const EventPtr retry = makeEvent("retry: 2000\n\n");
  std::vector<EventPtr> events{retry};
  for (EventPtr& event : current) events.push_back(std::move(event));
  events.push_back(keepAlive_);
  return events;
}

void EventStreams::forEachStream(
    const std::function<void(EventSink&)>& tell) {
  // A sink may leave while it is told (a stalled reader is dropped).
  std::vector<EventSink*> sinks;
  sinks.reserve(streams_.size());
  for (const auto& stream : streams_) sinks.push_back(stream.first);
  for (EventSink* sink : sinks)
    if (streams_.count(sink)) tell(*sink);
}

}  // namespace intercom::board
