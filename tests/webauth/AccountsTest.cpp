// Passwords, sessions and the login throttle of the web call browser. The
// clock is passed in, so twelve hours and fifteen minutes pass at once.
#include "web/LoginThrottle.h"
#include "web/Password.h"
#include "web/Sessions.h"

#include <gmock/gmock.h>

#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

const TWebClock::time_point kStart = TWebClock::time_point() + 1000h;

TEST(Password, TheRightPasswordMatchesItsArgon2idHashAndNothingElseDoes)
{
    const std::string password = "Пароль с пробелом 1";
    const std::string hash = HashPassword(password);
    EXPECT_THAT(hash, StartsWith("$argon2id$"));
    EXPECT_EQ(hash.find(password), std::string::npos);
    EXPECT_TRUE(VerifyPassword(hash, password));

    for (const std::string& wrong : {std::string(""), std::string("Пароль с пробелом 1 "),
                                     std::string("пароль с пробелом 1"), std::string("Пароль с пробелом 1") + '\0'})
        EXPECT_FALSE(VerifyPassword(hash, wrong)) << wrong;

    // A fresh salt every time: equal passwords do not give equal hashes.
    const std::string again = HashPassword(password);
    EXPECT_NE(again, hash);
    EXPECT_TRUE(VerifyPassword(again, password));
}

TEST(Password, AHashThatIsNotOneIsRefusedWithoutACrash)
{
    const std::string hash = HashPassword("secret");
    for (const std::string& broken : {std::string(""), std::string("secret"), hash.substr(0, hash.size() / 2),
                                      hash + std::string(200, 'A'), std::string("$argon2id$v=19$m=1,t=1,p=1$$")})
        EXPECT_FALSE(VerifyPassword(broken, "secret")) << broken;
}

TEST(Sessions, TokensAreLongRandomAndSeparateFromTheCsrfToken)
{
    TSessionStore store;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const TSession s = store.Create("olga", TRole::Admin, "192.0.2.1", kStart);
        EXPECT_THAT(s.token, MatchesRegex("[0-9a-f]{64}"));
        EXPECT_THAT(s.csrf, MatchesRegex("[0-9a-f]{64}"));
        EXPECT_TRUE(seen.insert(s.token).second);
        EXPECT_TRUE(seen.insert(s.csrf).second);
    }
}

TEST(Sessions, ASessionLivesWhileUsedAndEndsAfterTwelveIdleHours)
{
    TSessionStore store;
    const TSession created = store.Create("olga", TRole::Operator, "192.0.2.1", kStart);

    auto seen = store.Touch(created.token, kStart + 11h);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->user, "olga");
    EXPECT_EQ(seen->role, TRole::Operator);
    EXPECT_EQ(seen->address, "192.0.2.1");
    EXPECT_EQ(seen->csrf, created.csrf);
    EXPECT_EQ(seen->lastSeen, kStart + 11h);
    // Each use starts the twelve hours again.
    EXPECT_TRUE(store.Touch(created.token, kStart + 23h));
    EXPECT_TRUE(store.Touch(created.token, kStart + 35h));
    // Exactly twelve idle hours still count; a second more does not, and the
    // session is gone for good even if asked with an earlier time.
    EXPECT_TRUE(store.Touch(created.token, kStart + 47h));
    EXPECT_FALSE(store.Touch(created.token, kStart + 59h + 1s));
    EXPECT_FALSE(store.Touch(created.token, kStart + 48h));

    EXPECT_FALSE(store.Touch("", kStart));
    EXPECT_FALSE(store.Touch(created.csrf, kStart));

    TSessionStore shortStore(std::chrono::seconds(60));
    const TSession quick = shortStore.Create("boris", TRole::Listener, "::1", kStart);
    EXPECT_FALSE(shortStore.Touch(quick.token, kStart + 61s));
}

TEST(Sessions, CountTellsTheLiveSessionsAndDropsNone)
{
    TSessionStore store;
    EXPECT_EQ(store.Count(kStart), 0u);
    const TSession early = store.Create("olga", TRole::Operator, "192.0.2.1", kStart);
    store.Create("boris", TRole::Listener, "192.0.2.2", kStart + 6h);
    EXPECT_EQ(store.Count(kStart + 6h), 2u);
    // The early one is idle too long at this time, but only for the count.
    EXPECT_EQ(store.Count(kStart + 12h + 1s), 1u);
    EXPECT_TRUE(store.Touch(early.token, kStart + 12h));
    store.Drop(early.token);
    EXPECT_EQ(store.Count(kStart + 12h), 1u);
}

TEST(Sessions, DropEndsOneSessionAndDropUserEveryOneOfThatUser)
{
    TSessionStore store;
    const TSession olgaHere = store.Create("olga", TRole::Admin, "192.0.2.1", kStart);
    const TSession olgaThere = store.Create("olga", TRole::Admin, "192.0.2.2", kStart);
    const TSession boris = store.Create("boris", TRole::Listener, "192.0.2.3", kStart);

    store.Drop(olgaHere.token);
    EXPECT_FALSE(store.Touch(olgaHere.token, kStart));
    EXPECT_TRUE(store.Touch(olgaThere.token, kStart));
    store.Drop("no such token");

    store.Create("olga", TRole::Admin, "192.0.2.4", kStart);
    store.DropUser("olga");
    EXPECT_FALSE(store.Touch(olgaThere.token, kStart));
    EXPECT_TRUE(store.Touch(boris.token, kStart));
}

TEST(Sessions, ManyThreadsCreateTouchAndDropAtOnce)
{
    TSessionStore store;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<std::string>> kept(kThreads);
    std::vector<std::vector<std::string>> dropped(kThreads);
    std::vector<int> lost(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto now = kStart + std::chrono::minutes(i);
                const TSession s = store.Create("user" + std::to_string(t), TRole::Listener, "::1", now);
                if (!store.Touch(s.token, now + 1s))
                    ++lost[static_cast<std::size_t>(t)];
                if (i % 2) {
                    store.Drop(s.token);
                    dropped[static_cast<std::size_t>(t)].push_back(s.token);
                } else {
                    kept[static_cast<std::size_t>(t)].push_back(s.token);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    store.DropUser("user0");
    const auto later = kStart + std::chrono::minutes(kEach);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(lost[static_cast<std::size_t>(t)], 0);
        for (const std::string& token : kept[static_cast<std::size_t>(t)])
            EXPECT_EQ(store.Touch(token, later).has_value(), t != 0);
        for (const std::string& token : dropped[static_cast<std::size_t>(t)])
            EXPECT_FALSE(store.Touch(token, later));
    }
}

TEST(LoginThrottle, TheSixthAttemptIsBlockedEvenWithTheRightPasswordUntilTheWindowPasses)
{
    TLoginThrottle throttle;
    const std::string address = "198.51.100.7";
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(throttle.Blocked(address, kStart + std::chrono::minutes(i)));
        EXPECT_FALSE(throttle.Failure(address, kStart + std::chrono::minutes(i)));
    }
    EXPECT_FALSE(throttle.Blocked(address, kStart + 4min));
    // The fifth failure starts the block, and says so once.
    EXPECT_TRUE(throttle.Failure(address, kStart + 4min));
    EXPECT_TRUE(throttle.Blocked(address, kStart + 4min));
    EXPECT_FALSE(throttle.Failure(address, kStart + 5min));
    // The sixth attempt is refused before its password is looked at: the
    // right one gets no further than a wrong one.
    EXPECT_TRUE(throttle.Blocked(address, kStart + 5min));
    EXPECT_TRUE(throttle.Blocked(address, kStart + 18min));
    // Other addresses are not touched.
    EXPECT_FALSE(throttle.Blocked("198.51.100.8", kStart + 5min));
    EXPECT_FALSE(throttle.Blocked("2001:db8::7", kStart + 5min));

    // A whole window after the block began, the address may try again, and
    // five more failures block it again, reported once more.
    EXPECT_TRUE(throttle.Blocked(address, kStart + 18min + 59s));
    EXPECT_FALSE(throttle.Blocked(address, kStart + 19min));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(throttle.Failure(address, kStart + 20min));
    EXPECT_TRUE(throttle.Failure(address, kStart + 20min));
    EXPECT_TRUE(throttle.Blocked(address, kStart + 21min));
}

TEST(LoginThrottle, FailuresSpreadBeyondTheWindowOrClearedBySuccessDoNotBlock)
{
    TLoginThrottle throttle;
    const std::string address = "198.51.100.7";
    // Four failures, then a fifth after the window of the first: a new window.
    for (int i = 0; i < 4; ++i)
        throttle.Failure(address, kStart + std::chrono::minutes(i));
    EXPECT_FALSE(throttle.Failure(address, kStart + 15min));
    EXPECT_FALSE(throttle.Blocked(address, kStart + 15min));

    // A good login forgets the failures.
    for (int i = 0; i < 3; ++i)
        throttle.Failure(address, kStart + 16min);
    throttle.Success(address);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(throttle.Failure(address, kStart + 17min));
    EXPECT_FALSE(throttle.Blocked(address, kStart + 17min));

    // Other limits as given.
    TLoginThrottle strict(2, std::chrono::seconds(60));
    EXPECT_FALSE(strict.Failure(address, kStart));
    EXPECT_TRUE(strict.Failure(address, kStart + 1s));
    EXPECT_TRUE(strict.Blocked(address, kStart + 60s));
    EXPECT_FALSE(strict.Blocked(address, kStart + 61s));
}

TEST(LoginThrottle, AScanFromManyAddressesStillBlocksEachOneThatFails)
{
    TLoginThrottle throttle;
    // More addresses than the table keeps before it clears old windows.
    for (int i = 0; i < 10000; ++i)
        throttle.Failure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), kStart);
    const std::string address = "203.0.113.9";
    int reported = 0;
    for (int i = 0; i < 5; ++i)
        reported += throttle.Failure(address, kStart + 20min) ? 1 : 0;
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(throttle.Blocked(address, kStart + 21min));
    EXPECT_FALSE(throttle.Blocked("10.0.0.1", kStart + 21min));
}

}  // namespace
