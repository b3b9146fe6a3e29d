/*
 * Replays actions onto musters kept by their start's key. Numbers may change while keys do not, so
 * actions find their muster by key, and `open` holds a key too: a start sets it, and that muster's
 * close clears it.
 */
#include "muster/ledger/book.h"

#include <utility>

namespace intercom::board {

const Muster* Book::byId(long long id) const {
  for (const auto& [key, muster] : musters)
    if (muster.id() == id) return &muster;
  return nullptr;
}

Muster* Book::byId(long long id) {
  return const_cast<Muster*>(std::as_const(*this).byId(id));
}

const Muster* Book::openMuster() const {
  if (!open) return nullptr;
  // `open` may name a muster that is not held; that counts as none open.
  const auto found = musters.find(*open);
  return found == musters.end() ? nullptr : &found->second;
}

Muster* Book::openMuster() {
  return const_cast<Muster*>(std::as_const(*this).openMuster());
}

void Book::apply(const MusterAction& action, const Renumbering& renamed) {
  if (action.type == ActionType::start) {
    Muster muster(action);
    // The start may still say 12 when the database has given 15, and the database's number wins.
    if (const auto number = renamed.find(action.key.bytes);
        number != renamed.end())
      muster.renumber(number->second);
    musters.insert_or_assign(action.key.bytes, std::move(muster));
    open = action.key.bytes;
    return;
  }
  const auto found = musters.find(action.musterKey.bytes);
  if (found == musters.end() || !found->second.apply(action)) return;
  if (action.type == ActionType::close && open == action.musterKey.bytes)
    open.reset();
}

std::optional<Muster> rebuild(std::vector<MusterAction> actions) {
  if (actions.empty() || actions.front().type != ActionType::start)
    return std::nullopt;
  Muster muster(actions.front());
  // Read back as the database has them: numbered as they come, so that even
  // two boards' actions on one muster (one board per muster is the rule)
  // make one muster.
  for (size_t i = 1; i < actions.size(); ++i) {
    MusterAction& action = actions[i];
    if (action.type == ActionType::start) continue;
    action.musterKey = muster.key();
    action.muster = muster.id();
    // Steps 1, 2, 2 from two boards become 1, 2, 3.
    action.step = muster.nextStep();
    // Only an add gets a new person number; a mark keeps the one it names.
    if (action.type == ActionType::add) action.person = muster.nextPerson();
    // An action the muster cannot take is passed over, and the rest still count.
    muster.apply(action);
  }
  return muster;
}

}  // namespace intercom::board
