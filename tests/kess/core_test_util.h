// Helpers of the unit tests of kess's modules: records made from a few
// texts, and a check that a call fails with the exit code and message a
// user would see.
#ifndef KESSARIN_TESTS_KESS_CORE_TEST_UTIL_H_
#define KESSARIN_TESTS_KESS_CORE_TEST_UTIL_H_

#include "kessarin.h"

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "secrets/secret.h"

namespace kess_cli {

inline EntryBox entry_of(std::string_view id, std::string_view title,
                         std::string_view password = "", int64_t modified = 0) {
  EntryBox box = new_entry();
  set_text(box->id, id, "id");
  set_text(box->title, title, "title");
  set_text(box->password, password, "password");
  box->created = modified;
  box->modified = modified;
  return box;
}

// Expects |call| to throw a Failure with |exit_code| whose message holds
// every one of |parts|.
template <typename Call>
void expect_failure(Call&& call, int exit_code,
                    const std::vector<std::string_view>& parts = {}) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected exit code " << exit_code;
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.exit_code(), exit_code) << failure.what();
    for (std::string_view part : parts) {
      EXPECT_NE(std::string_view(failure.what()).find(part),
                std::string_view::npos)
          << failure.what();
    }
  }
}

}  // namespace kess_cli

#endif  // KESSARIN_TESTS_KESS_CORE_TEST_UTIL_H_
