// One connection of intercom-privacy to the database, with the console's
// settings (the same variables and option files), and the statements it
// sends: texts go in as hexadecimal literals, which need no quoting
// whatever they hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "settings.h"

namespace intercom::privacy {

using Field = std::optional<std::string>;
using Row = std::vector<Field>;
using Rows = std::vector<Row>;

class Session {
 public:
  // Connected, or nothing with the reason in `error`.
  static std::optional<Session> open(const core::ConnectionSettings& settings,
                                     std::string& error);

  // Runs `sql` and keeps every result set it answers, in order; false when
  // the server refused it (error() and errorText() say why).
  bool run(const std::string& sql, std::vector<Rows>& results);
  // The rows of a statement that answers one result set.
  bool rows(const std::string& sql, Rows& rows);
  unsigned error() const { return error_; }
  const std::string& errorText() const { return errorText_; }
  const std::string& destination() const { return destination_; }

 private:
  explicit Session(core::Connection connection);
  core::Handle handle_;
  std::string destination_;
  unsigned error_ = 0;
  std::string errorText_;
};

// `text` as an SQL expression of utf8mb4 text.
std::string textLiteral(const std::string& text);
// A database UTC instant ("2026-12-15 09:00:00.000000") as ISO 8601 UTC
// ("2026-12-15T09:00:00.000000Z"); anything else unchanged.
std::string isoInstant(const std::string& database);

// The name that takes the place of an erased or anonymised person's: the
// same text as the procedures of db/privacy-account.sql write.
inline constexpr char kNeutralName[] = "Pessoa removida";

}  // namespace intercom::privacy
