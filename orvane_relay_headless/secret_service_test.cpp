// The real Secret Service. ctest runs these inside secret_session.sh (a
// private bus with a fresh, unlocked gnome-keyring); anywhere else they are
// skipped, so that they never touch a user's own keyring.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "orvane_relay_headless/relay_prefs.h"
#include "orvane_relay_headless/secret_store.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;

bool required() { return std::getenv("ORVANE_SECRET_SERVICE_REQUIRED") != nullptr; }

TEST(SecretServiceTest, RoundTripThroughTheKeyring) {
  if (!required()) GTEST_SKIP() << "runs only in the private session of secret_session.sh";
  auto store = makeSecretService();
  const std::string key = "relay_host_pass_test_" + std::to_string(::getpid());
  EXPECT_EQ(store->read(key), std::nullopt);
  store->keep(key, "open sesame");
  EXPECT_EQ(store->read(key), "open sesame");
  store->keep(key, "changed");
  EXPECT_EQ(store->read(key), "changed");
  store->keep(key, "");
  EXPECT_EQ(store->read(key), std::nullopt);
  store->keep(key, "");  // removing what is not there is fine
}

TEST(SecretServiceTest, OldSecretsFileMovesIntoTheKeyring) {
  if (!required()) GTEST_SKIP() << "runs only in the private session of secret_session.sh";
  talvo_test::TempDir tmp;
  talvo_test::writeText(tmp / "secrets.json", R"({"relay_host_pass":"from the old file"})");
  auto store = makeSecretService();
  auto prefs = RelayPrefs::open(tmp.path(), *store, talvo_relay::realFileIo());
  EXPECT_FALSE(fs::exists(tmp / "secrets.json"));
  EXPECT_EQ(prefs->secretRead("relay_host_pass"), "from the old file");
  // A second store (a later run) finds it too.
  auto later = makeSecretService();
  EXPECT_EQ(later->read("relay_host_pass"), "from the old file");
  prefs->secretKeep("relay_host_pass", "");
  EXPECT_EQ(later->read("relay_host_pass"), std::nullopt);
}

// Last of the session's tests: the keyring stays locked after it.
TEST(SecretServiceTest, ZLockedKeyringIsAFailureNeverNone) {
  if (!required()) GTEST_SKIP() << "runs only in the private session of secret_session.sh";
  auto store = makeSecretService();
  const std::string key = "relay_host_pass_locked_" + std::to_string(::getpid());
  store->keep(key, "open sesame");
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(collections);
  secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  ASSERT_FALSE(error) << error->message;
  // Nobody answers the unlock prompt here: a failure that says the keyring
  // stayed locked, so the relay host asks again only on the user's word.
  EXPECT_THROW(store->read(key), SecretStoreLocked);
  EXPECT_EQ(makeSecretService()->read("relay_host_pass_never_kept"), std::nullopt);
}

TEST(SecretServiceTest, NoServiceFailsToTheCaller) {
  // ctest runs this one with a bus address where nothing listens.
  if (!std::getenv("ORVANE_SECRET_SERVICE_ABSENT")) GTEST_SKIP() << "needs a bus address where nothing listens";
  auto store = makeSecretService();
  EXPECT_THROW(store->keep("relay_host_pass", "x"), SecretStoreError);
  EXPECT_THROW(store->read("relay_host_pass"), SecretStoreError);
  // Never a plain-file fallback: keeping through the settings fails as well.
  talvo_test::TempDir tmp;
  auto prefs = RelayPrefs::open(tmp.path(), *store, talvo_relay::realFileIo());
  EXPECT_THROW(prefs->secretKeep("relay_host_pass", "x"), SecretStoreError);
  prefs->flushWait();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace orvane_relay
