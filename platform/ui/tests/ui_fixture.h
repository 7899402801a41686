// A headless application with the test resources and a driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "soui/controls.h"
#include "soui/headless.h"
#include "soui/soui.h"

namespace uitest {

// Each test gets a fresh application and driver; a failed assertion in SetUp skips the test body
// but TearDown still runs, where resetting a null driver does nothing.
class HeadlessUi : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
    auto* res = new SOUI::SResProviderFiles;
    ASSERT_TRUE(res->Init(UI_TEST_RES));
    ASSERT_TRUE(app->AddResProvider(res)) << SOUI::GetLastUiError();
    res->Release();
    driver = std::make_unique<SOUI::HeadlessDriver>(*app);
  }
  void TearDown() override {
    // The driver was built on *app, so it goes before the application does.
    driver.reset();
    app.reset();
  }
  std::unique_ptr<SOUI::SApplication> app;
  std::unique_ptr<SOUI::HeadlessDriver> driver;
};

}  // namespace uitest
