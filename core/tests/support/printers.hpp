// What gtest shows of this program's error types, so that a failed comparison names the kind and
// the text instead of the object's bytes, and names for the cases of parameterised tests. A test
// that compares one of these types includes this header, so that every comparison of it prints
// the same way.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "launcher.hpp"
#include "library.hpp"
#include "model.hpp"
#include "service.hpp"
#include "store.hpp"

namespace corvale::testing {

// A test name out of a case's description: its letters, digits and underscores, each word started
// in capitals ("a tool that never ends" gives "AToolThatNeverEnds"), so names stay the same from
// build to build.
inline std::string case_name(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (const char ch : description) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) == 0 && ch != '_') {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(c)) : ch;
    word_start = false;
  }
  return name.empty() ? "Unnamed" : name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases with a `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace corvale::testing

namespace corvale::model {

inline const char* kind_name(ValidationError::Kind kind) {
  switch (kind) {
    case ValidationError::Kind::EmptyName:
      return "EmptyName";
    case ValidationError::Kind::BadUrl:
      return "BadUrl";
    case ValidationError::Kind::VersionNotFound:
      return "VersionNotFound";
    case ValidationError::Kind::EmptyExecutable:
      return "EmptyExecutable";
    case ValidationError::Kind::DuplicateName:
      return "DuplicateName";
  }
  return "?";
}

inline void PrintTo(ValidationError::Kind kind, std::ostream* os) {
  *os << kind_name(kind);
}

inline void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << "ValidationError{" << kind_name(e.kind) << ", " << ::testing::PrintToString(e.message())
      << "}";
}

}  // namespace corvale::model

namespace corvale::library {

inline const char* kind_name(LibraryError::Kind kind) {
  switch (kind) {
    case LibraryError::Kind::NotFound:
      return "NotFound";
    case LibraryError::Kind::Unsupported:
      return "Unsupported";
    case LibraryError::Kind::NoAgent:
      return "NoAgent";
    case LibraryError::Kind::Extract:
      return "Extract";
    case LibraryError::Kind::Io:
      return "Io";
  }
  return "?";
}

inline void PrintTo(LibraryError::Kind kind, std::ostream* os) {
  *os << kind_name(kind);
}

inline void PrintTo(const LibraryError& e, std::ostream* os) {
  *os << "LibraryError{" << kind_name(e.kind) << ", " << ::testing::PrintToString(e.message());
  // The parts the text is made of, where two errors could read alike and still differ.
  if (e.kind == LibraryError::Kind::Extract) {
    *os << ", tool " << ::testing::PrintToString(e.tool) << ", detail "
        << ::testing::PrintToString(e.detail);
  }
  if (e.error) *os << ", error " << e.error.category().name() << ':' << e.error.value();
  *os << "}";
}

}  // namespace corvale::library

namespace corvale::store {

inline void PrintTo(StoreError::Kind kind, std::ostream* os) {
  *os << (kind == StoreError::Kind::Io ? "Io" : "EnsureDir");
}

inline void PrintTo(const StoreError& e, std::ostream* os) {
  *os << "StoreError{" << ::testing::PrintToString(e.kind) << ", "
      << ::testing::PrintToString(e.message()) << "}";
}

}  // namespace corvale::store

namespace corvale::launcher {

inline const char* kind_name(LaunchError::Kind kind) {
  switch (kind) {
    case LaunchError::Kind::ExecutableNotFound:
      return "ExecutableNotFound";
    case LaunchError::Kind::Spawn:
      return "Spawn";
    case LaunchError::Kind::Browser:
      return "Browser";
    case LaunchError::Kind::NoVersion:
      return "NoVersion";
    case LaunchError::Kind::VersionNotFound:
      return "VersionNotFound";
    case LaunchError::Kind::Failure:
      return "Failure";
  }
  return "?";
}

inline void PrintTo(LaunchError::Kind kind, std::ostream* os) {
  *os << kind_name(kind);
}

inline void PrintTo(const LaunchError& e, std::ostream* os) {
  *os << "LaunchError{" << kind_name(e.kind) << ", " << ::testing::PrintToString(e.message())
      << "}";
}

}  // namespace corvale::launcher

namespace corvale {

inline const char* kind_name(ServiceError::Kind kind) {
  switch (kind) {
    case ServiceError::Kind::Storage:
      return "Storage";
    case ServiceError::Kind::Validation:
      return "Validation";
    case ServiceError::Kind::Launch:
      return "Launch";
    case ServiceError::Kind::EnvironmentNotFound:
      return "EnvironmentNotFound";
  }
  return "?";
}

inline void PrintTo(ServiceError::Kind kind, std::ostream* os) {
  *os << kind_name(kind);
}

inline void PrintTo(const ServiceError& e, std::ostream* os) {
  *os << "ServiceError{" << kind_name(e.kind()) << ", " << ::testing::PrintToString(e.message())
      << "}";
}

}  // namespace corvale
