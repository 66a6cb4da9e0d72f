// The API's classes registered once, before any test of the program runs.
#pragma once

#include <gtest/gtest.h>

#include "clientlib/script/libs/q7api/q7api.h"

namespace q7apitest {

struct Registered : ::testing::Environment {
  void SetUp() override { q7api::Register(); }
};
inline const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new Registered);

}  // namespace q7apitest
