// The inserts of the operations that add a row. Each carries a key of its
// own, so that a copy sent again is refused and found stored; a table made
// without the key's column takes the same insert without it.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "failure_log.h"
#include "store/retry_engine.h"
#include "write_key.h"

namespace intercom::console {

// One insert into `table`: `keyed` carries the write's key, `plain` is the
// same insert without it; both with the same `texts`.
struct Insertion {
  const char* table;
  std::string keyed, plain;
  std::vector<std::string_view> texts;
  core::WriteKey key;
};

enum class Insert { done, doneBefore, failed };

// The insert, keyed where the table has the column (then it counts as done
// when an earlier try stored it), plain where it has not.
Insert insertOnce(MYSQL* handle, core::ClientError& error, Try& current,
                  const Insertion& insertion);

}  // namespace intercom::console
