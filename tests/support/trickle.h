// A stream buffer that hands its text out three bytes at a time, as a slow
// transfer does. The text must outlive it.
#pragma once

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <string_view>

namespace qv::test {

class Trickle : public std::streambuf {
 public:
  explicit Trickle(std::string_view text) : text_(text) {}

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    auto k = std::min<std::streamsize>({n, 3, static_cast<std::streamsize>(text_.size() - at_)});
    std::memcpy(s, text_.data() + at_, static_cast<std::size_t>(k));
    at_ += static_cast<std::size_t>(k);
    return k;
  }
  int_type underflow() override {
    return at_ < text_.size() ? traits_type::to_int_type(text_[at_]) : traits_type::eof();
  }
  int_type uflow() override {
    return at_ < text_.size() ? traits_type::to_int_type(text_[at_++]) : traits_type::eof();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace qv::test
