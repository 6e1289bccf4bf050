#pragma once
// Common set-up of the screen-model tests: a trace kept in memory, the
// settings the fields read, and a client whose committed bytes go through
// a VT220 emulator.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "config/Config.h"
#include "support/ScreenClient.h"

namespace quillmark::testing {

// Attribute codes as a host sends them: the letter C makes an entry field,
// A a fixed one; the other bits are added to them.
constexpr int kEntry = 0x43;
constexpr int kFixed = 0x41;
constexpr int kTransmit = 0x04;  // style
constexpr int kPassword = 0x08;  // style
constexpr int kRight = 0x10;     // style
constexpr int kNumeric = 0x20;   // style
constexpr int kHidden = 0x02;    // flags
constexpr int kAutoAdvance = 0x08;  // flags

class ScreenFixture : public ::testing::Test {
 protected:
  ScreenFixture() {
    process.AddSink(sink);
    config.Entry = ".";
    config.Password = "*";
    config.UpperCase = false;
  }

  // "source: message" of every error report, in order.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines())
      if (l.level == 'E') out.push_back(l.source + ": " + l.message);
    return out;
  }
  std::vector<std::string> ReportSources() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines())
      if (l.level == 'E') out.push_back(l.source);
    return out;
  }

  VTermScreen& Screen() { return client.Screen(); }

  static std::string Cup(int row, int col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "f";
  }
  static std::string Back(int n) { return "\x1b[" + std::to_string(n) + "D"; }
  static constexpr const char* kNormal = "\x1b[0m";

  ProcessTrace process;
  std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
  ObjectTrace root = process.CreateObjectTrace("Quillmark", "Terminal");
  Config config;
  ScreenClient client;
};

}  // namespace quillmark::testing
