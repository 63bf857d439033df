/*
 * Changes the process's environment step by step and checks that each folder lookup follows its
 * current state.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/known_folders.hpp"

TEST(KnownFolders, FollowTheXdgVariablesAndTheirDefaults) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(platform::application_dir("com.x"), "/cfg/com.x");
    // The relative XDG_STATE_HOME is passed over for the default under HOME.
    EXPECT_EQ(platform::log_dir("com.x"), "/home/u/.local/state/com.x/logs");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::application_dir("com.x"), "/home/u/.config/com.x");
    EXPECT_TRUE(std::filesystem::exists(platform::resource_dir() / "test_platform"));
}
