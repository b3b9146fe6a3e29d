// The marshals and viewers of bench/muster.sh.
//
//   muster_load PORT STREAMS MARSHALS ROUNDS
//
// Opens STREAMS event streams to 127.0.0.1:PORT/api/events, starts a muster
// (the board's roster: whoever it last saw in the room), then MARSHALS
// connections, each with its share of the roster, mark every person of
// their share ROUNDS times (safe, help, absent in turn) as fast as the board
// answers, one mark after the other's answer. Every twentieth stream
// (MUSTER_WATCH_EVERY) is watched: for each mark, the time from its answer
// to the first event on that stream that holds it (an event holds every
// action up to its log's length). The streams ask for gzip, as browsers do;
// the watched ones are inflated, the others read and dropped. Loopback
// only. Prints "name value" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process with status 1 from whichever thread calls it, so callers carry on without
// checking for errors or cleaning up.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "muster_load: %s\n", why.c_str());
  std::exit(1);
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail(std::string("cannot connect: ") + std::strerror(errno));
  const int one = 1;
  // Requests are small and each waits for its answer; with Nagle's algorithm on, a held-back
  // segment could add delay to the times measured here.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return, where SIGPIPE would kill the process without a message.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done,
                           MSG_NOSIGNAL);
    if (n <= 0) fail("a request could not be sent");
    done += size_t(n);
  }
}

// One whole response on a kept connection: its status and body.
struct Response {
  int status = 0;
  std::string body;
};

// Sends one request and reads exactly one response. Bytes received past its end stay in pending
// for the next call, so each connection needs its own string, kept between calls and never shared
// with another connection.
Response exchange(int fd, const std::string& request, std::string& pending) {
  sendAll(fd, request);
  Response response;
  size_t headEnd;
  char buffer[1 << 16];
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) fail("the board closed a marshal's connection");
    pending.append(buffer, size_t(n));
  }
  // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the blank after it.
  response.status = std::atoi(pending.c_str() + 9);
  const size_t length = pending.find("Content-Length: ");
  // pending may already hold body bytes, so a match beyond the head is body text and does not
  // count.
  if (length == std::string::npos || length > headEnd)
    fail("an answer without Content-Length");
  const size_t size = std::strtoul(pending.c_str() + length + 16, nullptr, 10);
  const size_t start = headEnd + 4;
  // With the head ending at 100 and a length of 50, the body starts at 104 and reading goes on
  // until pending holds 154 bytes.
  while (pending.size() < start + size) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) fail("the board closed a marshal's connection");
    pending.append(buffer, size_t(n));
  }
  response.body = pending.substr(start, size);
  pending.erase(0, start + size);
  return response;
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The number of actions a document's log holds.
size_t logLength(const char* data, size_t size) {
  // Counted as text, without parsing. In JSON a quote inside a string value is escaped, so a
  // person's name cannot produce this match. The terminating zero is left out of the search by the
  // sizeof minus one.
  static const char kNeedle[] = "\"action\":\"";
  size_t count = 0;
  const char* end = data + size;
  for (const char* at = data;
       (at = static_cast<const char*>(
            memmem(at, size_t(end - at), kNeedle, sizeof kNeedle - 1)));
       at += sizeof kNeedle - 1)
    ++count;
  return count;
}

// Reads the first occurrence of the key, at whatever depth it stands. The 3 covers the two quotes
// and the colon: for "id" the number is read 5 characters after the match.
long long numberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) fail("no " + key + " in " + text.substr(0, 200));
  return std::atoll(text.c_str() + at + key.size() + 3);
}

// Once the readers run, each stream belongs to one of them; main looks only at latest until the
// readers are joined, and at events after that. The atomic member and zlib's state, which refers
// back to its z_stream, mean a Stream must stay where it was constructed.
struct Stream {
  int fd = -1;
  bool watched = false;
  bool open = false;
  bool body = false;  // past the response's head
  std::string head;
  z_stream inflater{};
  std::string pending;  // inflated, not yet a whole event
  // (log length, when) of each muster event, in order.
  std::vector<std::pair<size_t, Clock::time_point>> events;
  std::atomic<size_t> latest{0};  // the last event's log length
};

// One accepted mark: the log length in its answer, which identifies the state that a stream must
// reach, and when that answer was complete.
struct Mark {
  size_t version;
  Clock::time_point answered;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5)
    fail("usage: muster_load PORT STREAMS MARSHALS ROUNDS");
  const int port = std::atoi(argv[1]);
  const int streamCount = std::atoi(argv[2]);
  const int marshals = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);
  const int watchEvery = std::getenv("MUSTER_WATCH_EVERY")
                             ? std::atoi(std::getenv("MUSTER_WATCH_EVERY"))
                             : 20;

  // Sized once and never grown, since the elements cannot be moved.
  std::vector<Stream> streams(static_cast<size_t>(streamCount));
  // Two readers, each with its half of the streams, so that inflating the
  // watched ones does not hold up the others' reads.
  constexpr int kReaders = 2;
  int pollers[kReaders];
  for (int& poller : pollers) poller = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < streamCount; ++i) {
    Stream& stream = streams[size_t(i)];
    stream.fd = connectTo(port);
    stream.watched = i % watchEvery == 0;
    sendAll(stream.fd,
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Accept-Encoding: gzip, deflate, br\r\n\r\n");
    // gzip's header, then deflate segments, each ending on a sync flush.
    if (stream.watched && inflateInit2(&stream.inflater, 16 + MAX_WBITS) != Z_OK)
      fail("inflateInit2");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = uint32_t(i);
    // Whole groups of watchEvery streams alternate between the readers. At 20, streams 0 to 19 go
    // to the first and 20 to 39 to the second, so the watched ones (0, 20, 40) are split too; i %
    // 2 would give them all to one reader.
    epoll_ctl(pollers[(i / watchEvery) % kReaders], EPOLL_CTL_ADD, stream.fd,
              &event);
  }
  std::atomic<int> opened{0};
  std::atomic<bool> stop{false};
  std::atomic<long long> streamBytes{0};
  const auto read = [&](int poller) {
    std::vector<epoll_event> ready(256);
    std::vector<char> buffer(1 << 20), inflated(1 << 20);
    while (!stop) {
      // The timeout of 100 ms lets a reader notice stop when no stream has anything to say.
      const int n = epoll_wait(poller, ready.data(), int(ready.size()), 100);
      for (int r = 0; r < n; ++r) {
        Stream& stream = streams[ready[size_t(r)].data.u32];
        // One recv per report is enough: epoll is level-triggered here, so bytes left in the
        // socket are reported again.
        const ssize_t got = recv(stream.fd, buffer.data(), buffer.size(), 0);
        // Taken before inflating, so that this program's own work on the chunk is not counted as
        // the board's delay.
        const auto now = Clock::now();
        if (got <= 0) {
          // An ended stream stays readable and would be reported without pause. Its descriptor is
          // left open for main to close.
          epoll_ctl(poller, EPOLL_CTL_DEL, stream.fd, nullptr);
          continue;
        }
        streamBytes += got;
        if (!stream.open) {
          stream.open = true;
          ++opened;
        }
        if (!stream.watched) continue;
        size_t from = 0;
        if (!stream.body) {
          stream.head.append(buffer.data(), size_t(got));
          const size_t end = stream.head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          // npos is the largest size_t, so this one comparison catches both a missing header and a
          // match beyond the head.
          if (stream.head.find("Content-Encoding: gzip") > end)
            fail("a stream that is not deflated");
          stream.body = true;
          // Finds where the body starts within this chunk. With 150 bytes of head kept from
          // before, 100 received now and the blank line at 200, 46 bytes are body, so from is 54.
          from = size_t(got) - (stream.head.size() - end - 4);
        }
        stream.inflater.next_in =
            reinterpret_cast<Bytef*>(buffer.data() + from);
        stream.inflater.avail_in = uInt(size_t(got) - from);
        do {
          stream.inflater.next_out = reinterpret_cast<Bytef*>(inflated.data());
          stream.inflater.avail_out = uInt(inflated.size());
          const int status = inflate(&stream.inflater, Z_SYNC_FLUSH);
          // Z_BUF_ERROR only means that no progress was possible, as when the chunk ended with the
          // head or the last output filled the buffer exactly. The end of the gzip stream counts
          // as a failure, since these streams are expected to stay open.
          if (status != Z_OK && status != Z_BUF_ERROR)
            fail("a stream does not inflate");
          stream.pending.append(inflated.data(),
                                inflated.size() - stream.inflater.avail_out);
        } while (stream.inflater.avail_out == 0);
        size_t end;
        while ((end = stream.pending.find("\n\n")) != std::string::npos) {
          static const char kMuster[] = "event: muster\ndata: ";
          const size_t frame = stream.pending.find(kMuster);
          // The search may run into a later event; only a match before this event's blank line
          // belongs to it. Events of other kinds are just erased.
          if (frame != std::string::npos && frame < end) {
            stream.events.emplace_back(
                logLength(stream.pending.data() + frame, end - frame), now);
            // Set after the event is stored; main polls this while the reader is still appending
            // to events.
            stream.latest = stream.events.back().first;
          }
          stream.pending.erase(0, end + 2);
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int poller : pollers) readers.emplace_back(read, poller);
  const auto openBy = Clock::now() + std::chrono::seconds(60);
  while (opened < streamCount && Clock::now() < openBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (opened < streamCount) fail("not every stream opened");
  std::printf("streams_open %d\n", streamCount);

  std::string pending;
  const int control = connectTo(port);
  const Response started =
      exchange(control, post("/api/musters", R"({"kind":"drill"})"), pending);
  if (started.status != 201)
    fail("the muster did not start: " + started.body.substr(0, 200));
  const long long id = numberAfter(started.body, "id");
  const long long roster = numberAfter(started.body, "unknown");
  // Guarantees each marshal a share of at least one person.
  if (roster < marshals) fail("the roster is too small");
  std::printf("roster %lld\n", roster);

  static const char* const kStatuses[] = {"safe", "help", "absent"};
  std::mutex mutex;
  std::vector<Mark> marks;
  size_t refused = 0, lastSize = 0;
  const auto began = Clock::now();
  std::vector<std::thread> team;
  for (int m = 0; m < marshals; ++m)
    team.emplace_back([&, m] {
      const int fd = connectTo(port);
      std::string kept;
      const long long share = roster / marshals;
      // Persons are numbered from 1. A roster of 10 among 3 marshals gives shares 1 to 3, 4 to 6
      // and 7 to 9; the remainder, person 10, is not marked.
      const long long first = m * share + 1;
      std::vector<Mark> mine;
      size_t bad = 0, size = 0;
      for (int round = 0; round < rounds; ++round)
        for (long long person = first; person < first + share; ++person) {
          const Response response = exchange(
              fd,
              post("/api/musters/" + std::to_string(id) + "/marks",
                   "{\"person\":" + std::to_string(person) +
                       ",\"status\":\"" + kStatuses[round % 3] + "\"}"),
              kept);
          // The clock is read once the whole answer has arrived, so a stream's event can carry an
          // earlier time than the mark it holds.
          const auto now = Clock::now();
          if (response.status != 200) {
            ++bad;
            continue;
          }
          size = response.body.size();
          mine.push_back(
              {logLength(response.body.data(), response.body.size()), now});
        }
      close(fd);
      // Results are gathered per thread and merged once at the end, so the marshals do not contend
      // for the lock while being timed.
      std::lock_guard<std::mutex> lock(mutex);
      marks.insert(marks.end(), mine.begin(), mine.end());
      refused += bad;
      lastSize = std::max(lastSize, size);
    });
  for (std::thread& marshal : team) marshal.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - began).count();

  // Every watched stream must come to the last mark.
  size_t last = 0;
  // Without any accepted mark this stays 0, and the wait below ends at once.
  for (const Mark& mark : marks) last = std::max(last, mark.version);
  const auto settleBy = Clock::now() + std::chrono::seconds(10);
  const auto caughtUp = [&] {
    for (const Stream& stream : streams)
      if (stream.watched && stream.latest < last) return false;
    return true;
  };
  // Gives up after 10 seconds without failing; marks a stream never showed are counted as missed
  // below.
  while (Clock::now() < settleBy && !caughtUp())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& reader : readers) reader.join();

  std::vector<double> waits;
  size_t missed = 0;
  for (const Stream& stream : streams) {
    if (!stream.watched) continue;
    for (const Mark& mark : marks) {
      // Finds the first event whose log is at least as long as the mark's: with events of 3 and 7
      // actions, a mark at 5 is matched to the 7. The binary search relies on the lengths in
      // events not decreasing.
      const auto found = std::lower_bound(
          stream.events.begin(), stream.events.end(), mark.version,
          [](const auto& event, size_t version) {
            return event.first < version;
          });
      if (found == stream.events.end()) {
        ++missed;
        continue;
      }
      // An event that overtook its own answer counts as no wait, not as a negative one.
      waits.push_back(std::max(
          0.0, std::chrono::duration<double>(found->second - mark.answered)
                   .count()));
    }
  }
  std::sort(waits.begin(), waits.end());
  const auto percentile = [&](double p) {
    if (waits.empty()) return -1.0;
    // With 150 samples, 0.5 picks index 75 and 0.99 picks index 148 of the sorted waits. The bound
    // keeps the index inside the list, and seconds become milliseconds.
    return waits[std::min(waits.size() - 1, size_t(p * waits.size()))] *
           1000;
  };
  std::printf("marks %zu\n", marks.size());
  std::printf("refused %zu\n", refused);
  std::printf("seconds %.3f\n", seconds);
  std::printf("marks_per_second %.0f\n", marks.size() / seconds);
  std::printf("latency_median_ms %.1f\n", percentile(0.5));
  std::printf("latency_p99_ms %.1f\n", percentile(0.99));
  std::printf("latency_max_ms %.1f\n", waits.empty() ? -1.0 : waits.back() * 1000);
  std::printf("samples %zu\n", waits.size());
  std::printf("missed %zu\n", missed);
  std::printf("document_bytes %zu\n", lastSize);
  // Bytes as received on all streams, heads included and still compressed.
  std::printf("stream_megabytes %.0f\n", streamBytes / 1e6);
  // A fresh connection: the first one sat idle past the board's bound.
  close(control);
  const int closer = connectTo(port);
  // Anything left over belongs to the old connection and would be taken for the start of the next
  // answer.
  pending.clear();
  const Response closed = exchange(
      closer, post("/api/musters/" + std::to_string(id) + "/close", ""),
      pending);
  if (closed.status != 200) fail("the muster did not close");
  close(closer);
  for (Stream& stream : streams) {
    // Only the watched streams had their inflater set up.
    if (stream.watched) inflateEnd(&stream.inflater);
    close(stream.fd);
  }
  return 0;
}
