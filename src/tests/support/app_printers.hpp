// What gtest shows of the command bridge's error record, beside the core's error types.
#pragma once

#include <ostream>

#include "main/records.hpp"
#include "printers.hpp"

namespace corvale::app {

inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{" << ::testing::PrintToString(e.message);
  if (e.code) *os << ", code " << ::testing::PrintToString(*e.code);
  if (e.suggested) *os << ", suggested " << ::testing::PrintToString(*e.suggested);
  *os << "}";
}

}  // namespace corvale::app
