// libFuzzer target over the operator reads and the menu's dispatch.
//
// The fuzz input is the operator's whole standard input. runMenu runs over
// it with the real reads of console.cpp, but the database operations it calls
// land in the recorder below instead of database.cpp. A model of the menu
// kept here, written apart from the console's code and working on the plain
// byte array instead of the console's input buffer, works out from the same
// bytes which operations must be called with which values, and in which order.
// The run aborts when
//  - the console crashes or a sanitizer reports (libFuzzer's own job);
//  - an operation is called with values its dialogue's reads did not deliver,
//    or one is called that the model does not expect, or one is missing;
//  - the menu shows itself more often than the input has bytes, plus one (a
//    pass that takes no byte and goes on would never end);
//  - runMenu returns anything but 0 or 1, or not what the model says.
//
// While runMenu runs, the screen's bytes go to the pass counter below and
// nowhere else (libFuzzer's own messages still reach their files).

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "menu.h"
#include "screen/console.h"
#include "store/database.h"

using namespace intercom::console;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "\nmenu fuzzer: %s\n", what.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// The model

struct Call {
  std::string operation;
  std::vector<std::string> values;  // numbers in canonical decimal
  bool operator==(const Call& other) const {
    return operation == other.operation && values == other.values;
  }
};

std::string show(const Call& call) {
  std::string text = call.operation + "(";
  for (size_t i = 0; i < call.values.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"";
    for (unsigned char c : call.values[i]) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        text += static_cast<char>(c);
      } else {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += escaped;
      }
    }
    text += "\"";
  }
  return text + ")";
}

// What the menu must do with one input: the operations in order, and the
// exit status.
class MenuModel {
 public:
  MenuModel(const std::uint8_t* data, size_t size) : data_(data), size_(size) {
    status = run();
  }

  std::vector<Call> calls;
  int status;

 private:
  enum class Read { ok, invalid, end };

  // Selections with a dialogue: the operation and what its reads are, in
  // order ('n' a number, 'w' a word). Item ten is typed as "10".
  struct Dialogue {
    const char* selection;
    const char* operation;
    const char* reads;
  };
  static constexpr Dialogue kDialogues[] = {
      {"4", "createAccount", "nwwww"}, {"5", "changeName", "nw"},
      {"6", "changeEmail", "nw"},      {"7", "changeCelular", "nw"},
      {"8", "changeCPF", "nw"},        {"9", "userToSala", "nwn"},
      {"10", "removeUserSala", "nwn"},
  };
  static constexpr const char* kListings[] = {"listAllUsers", "listUserInSala",
                                              "listUserInSalaSaida"};

  static bool blank(std::uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  static bool digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

  bool atEnd() const { return pos_ == size_; }
  // Skips blanks; tells whether a byte follows.
  bool skip() {
    while (!atEnd() && blank(data_[pos_])) ++pos_;
    return !atEnd();
  }

  Read character(std::uint8_t& c) {
    if (!skip()) return Read::end;
    c = data_[pos_++];
    return Read::ok;
  }

  Read word(std::string& text) {
    if (!skip()) return Read::end;
    size_t start = pos_;
    while (!atEnd() && !blank(data_[pos_])) ++pos_;
    text.assign(reinterpret_cast<const char*>(data_ + start), pos_ - start);
    return Read::ok;
  }

  // A 32-bit number, judged on its digits alone: no arithmetic that could
  // share a fault with the console's. Delivers it in canonical decimal.
  Read number(std::string& text) {
    if (!skip()) return Read::end;
    bool negative = false;
    if (data_[pos_] == '-' || data_[pos_] == '+')
      negative = data_[pos_++] == '-';
    if (atEnd()) return Read::end;
    if (!digit(data_[pos_])) return Read::invalid;
    while (!atEnd() && data_[pos_] == '0') ++pos_;
    std::string digits;
    while (!atEnd() && digit(data_[pos_])) digits += char(data_[pos_++]);
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() ||
        (digits.size() == limit.size() && digits > limit))
      return Read::invalid;
    if (digits.empty()) digits = "0";
    text = (negative && digits != "0" ? "-" : "") + digits;
    return Read::ok;
  }

  void dropLine() {
    while (!atEnd() && data_[pos_++] != '\n') {
    }
  }

  int run() {
    for (;;) {
      std::uint8_t selection;
      if (character(selection) == Read::end) return 0;
      std::string chosen(1, char(selection));
      if (selection == '1' && !atEnd() && data_[pos_] == '0') {
        ++pos_;
        chosen = "10";
      }
      if (chosen == "0") return 0;
      if (selection >= '1' && selection <= '3' && chosen.size() == 1) {
        calls.push_back({kListings[selection - '1'], {}});
      }
      for (const Dialogue& dialogue : kDialogues) {
        if (chosen != dialogue.selection) continue;
        Call call{dialogue.operation, {}};
        Read read = Read::ok;
        for (const char* kind = dialogue.reads; *kind && read == Read::ok;
             ++kind) {
          call.values.emplace_back();
          read = *kind == 'n' ? number(call.values.back())
                              : word(call.values.back());
        }
        if (read == Read::end) return 1;
        if (read == Read::invalid)
          dropLine();
        else
          calls.push_back(std::move(call));
      }
      if (selection == '\0') return 0;
    }
  }

  const std::uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The recorder's state for the run in progress

struct Run {
  const MenuModel* model = nullptr;
  size_t nextCall = 0;
  bool screenToCounter = false;
  size_t passes = 0;
  size_t maxPasses = 0;
  std::string screenTail;  // the end of the previous write, for a split text
};
Run current;

void record(Call call) {
  if (!current.model) fail("an operation was called outside runMenu");
  const std::vector<Call>& expected = current.model->calls;
  if (current.nextCall >= expected.size())
    fail("unexpected call " + show(call) + " after " +
         std::to_string(expected.size()) + " expected calls");
  const Call& wanted = expected[current.nextCall];
  if (!(call == wanted))
    fail("call " + std::to_string(current.nextCall + 1) + " is " + show(call) +
         ", the reads delivered " + show(wanted));
  ++current.nextCall;
}

std::string decimal(std::int32_t value) { return std::to_string(value); }

// Counts the passes of the menu loop by the last line of the menu.
void countPasses(std::string_view text) {
  static const std::string kLastMenuLine = "ESCOLHA A SUA SELECAO: \n";
  std::string seen = current.screenTail;
  seen.append(text);
  // The kept tail is shorter than the line, so no match is counted twice.
  for (size_t at = seen.find(kLastMenuLine); at != std::string::npos;
       at = seen.find(kLastMenuLine, at + 1))
    ++current.passes;
  size_t keep = std::min(seen.size(), kLastMenuLine.size() - 1);
  current.screenTail = seen.substr(seen.size() - keep);
  if (current.passes > current.maxPasses)
    fail("the menu was shown " + std::to_string(current.passes) +
         " times for an input of " + std::to_string(current.maxPasses - 1) +
         " bytes: a pass took no input");
}

}  // namespace

// The screen while runMenu runs: its bytes go to the pass counter.
ssize_t counterScreen(const char* data, size_t size) {
  if (!current.screenToCounter) fail("screen output outside runMenu");
  countPasses(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

// ---------------------------------------------------------------------------
// The recorder: every operation that the menu can reach

namespace intercom::console {

int listAllUsers() {
  record({"listAllUsers", {}});
  return 1;
}
int listUserInSala() {
  record({"listUserInSala", {}});
  return 1;
}
int listUserInSalaSaida() {
  record({"listUserInSalaSaida", {}});
  return 0;
}

bool createAccount(std::int32_t id, std::string nome, std::string email,
                   std::string CPF, std::string celular) {
  record({"createAccount", {decimal(id), nome, email, CPF, celular}});
  // Both answers, so that the line after a creation is exercised too.
  return current.nextCall % 2 == 0;
}
void changeName(std::int32_t id, std::string name) {
  record({"changeName", {decimal(id), name}});
}
void changeEmail(std::int32_t id, std::string email) {
  record({"changeEmail", {decimal(id), email}});
}
void changeCelular(std::int32_t id, std::string celular) {
  record({"changeCelular", {decimal(id), celular}});
}
void changeCPF(std::int32_t id, std::string CPF) {
  record({"changeCPF", {decimal(id), CPF}});
}
void userToSala(std::int32_t id, std::string usuario,
                std::int32_t hora_entrada) {
  record({"userToSala", {decimal(id), usuario, decimal(hora_entrada)}});
}
void removeUserSala(std::int32_t id, std::string usuario,
                    std::int32_t horario_saida) {
  record({"removeUserSala", {decimal(id), usuario, decimal(horario_saida)}});
}

}  // namespace intercom::console

// ---------------------------------------------------------------------------

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const MenuModel model(data, size);

  // The operator's input through a pipe, as a terminal's or a script's
  // would come; the input is at most -max_len bytes, well within what a pipe
  // holds.
  int ends[2];
  if (pipe(ends) != 0) fail("pipe failed");
  for (size_t at = 0; at < size;) {
    const ssize_t written = write(ends[1], data + at, size - at);
    if (written <= 0) fail("writing the input to the pipe failed");
    at += static_cast<size_t>(written);
  }
  close(ends[1]);

  current = Run{};
  current.model = &model;
  current.maxPasses = size + 1;
  current.screenToCounter = true;
  setScreenWrite(counterScreen);
  int status;
  {
    OperatorInput input(ends[0]);
    status = runMenu(input);
  }
  setScreenWrite(nullptr);  // writes out what is left, to the counter
  current.screenToCounter = false;
  close(ends[0]);

  if (status != 0 && status != 1)
    fail("runMenu returned " + std::to_string(status));
  if (status != model.status)
    fail("runMenu returned " + std::to_string(status) + ", expected " +
         std::to_string(model.status));
  if (current.nextCall != model.calls.size())
    fail("the reads delivered " + std::to_string(model.calls.size()) +
         " calls, the menu made " + std::to_string(current.nextCall) +
         "; the first missing is " + show(model.calls[current.nextCall]));
  current.model = nullptr;
  return 0;
}
