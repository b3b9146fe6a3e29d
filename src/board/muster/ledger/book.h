// Musters as the board holds them, by their start's key: the number may
// change once the database is reached (see MusterStore::Events::renumbered).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "muster/muster.h"

namespace intercom::board {

using KeyBytes = std::array<unsigned char, 16>;
// The numbers the database gave musters, by their start's key.
using Renumbering = std::map<KeyBytes, long long>;

struct Book {
  std::map<KeyBytes, Muster> musters;
  std::optional<KeyBytes> open;

  Muster* byId(long long id);
  const Muster* byId(long long id) const;
  Muster* openMuster();
  const Muster* openMuster() const;
  // An action the board took or replays; a start takes the number the
  // database gave its muster, if it gave one.
  void apply(const MusterAction& action, const Renumbering& renamed);
};

// A muster as the database's actions leave it; nothing when they begin
// with no start.
std::optional<Muster> rebuild(std::vector<MusterAction> actions);

}  // namespace intercom::board
