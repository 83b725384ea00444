// qt_application_env: one QApplication for a GoogleTest program, standing in for a host's.
//
// Include it in exactly one source file of a test program: it registers a global test
// environment that creates the application before the first test and destroys it after the
// last. Listing the tests (CTest discovery) creates nothing. The platform comes from
// QT_QPA_PLATFORM (offscreen in CTest); it defaults to offscreen here too.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include <ostream>

// Readable QString values in GoogleTest messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << text.toStdString();
}

namespace bitmorph_test {

class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "bitmorph-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace bitmorph_test
