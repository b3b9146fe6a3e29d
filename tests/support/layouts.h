// The layouts the console's operations run on, as a parameter of a test
// suite: the three tables alone, the schema before the write keys, today's.
//
//   class RoomEntry : public OnEveryLayout {};
//   TEST_P(RoomEntry, ...) { TestDatabase db(GetParam()); ... }
//   ON_EVERY_LAYOUT(RoomEntry);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support.h"

class OnEveryLayout : public ::testing::TestWithParam<Layout> {};

inline std::string layoutTestName(
    const ::testing::TestParamInfo<Layout>& info) {
  return layoutName(info.param);
}

#define ON_EVERY_LAYOUT(suite)                                    \
  INSTANTIATE_TEST_SUITE_P(                                       \
      Layouts, suite,                                             \
      ::testing::Values(Layout::bare, Layout::roomKeysAndHistory, \
                        Layout::current),                         \
      layoutTestName)
