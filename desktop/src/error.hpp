// The desktop layer's error: a framework text (English, as the framework's own messages are).
#pragma once

#include <string>
#include <utility>

namespace corvale::desktop {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

}  // namespace corvale::desktop
