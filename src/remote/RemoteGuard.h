// The door of the remote control: the connections that have not given the
// access code yet ("strangers"), counted per client address and in all; the
// pause that each wrong code costs its address; and the one thread that
// holds the connections of wrong codes until their pause is over and then
// closes them, so that a guesser ties up no serving thread while it waits.
//
// Logged-in clients are not counted here (TConnectCount does, against
// maxConn): strangers can take no place of theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class TClientSocket;

class TRemoteGuard {
public:
    using Clock = std::chrono::steady_clock;

    struct TLimits {
        // Strangers at once from one address, and from all.
        int strangersPerAddress = 4;
        int strangers = 32;
        // The first wrong code from an address costs this pause, each
        // further one twice the one before, up to the longest.
        std::chrono::milliseconds firstPause{1000};
        std::chrono::milliseconds longestPause{60000};
        // An address's wrong codes are forgotten this long after its last.
        std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
        // At most one log line of each kind per address in this time.
        std::chrono::milliseconds logInterval{60000};
        // Addresses remembered; beyond that the one seen least recently,
        // and waiting for nothing, is dropped.
        size_t addresses = 4096;
    };

    // A stranger's place, taken by Admit. It is given back when the object
    // goes, at login (LoggedIn), or, after a wrong code, when the guard
    // closes the connection.
    class TPlace {
    public:
        TPlace() = default;
        TPlace(TPlace&& other) noexcept;
        TPlace& operator=(TPlace&& other) noexcept;
        ~TPlace() { Release(); }

        explicit operator bool() const { return guard_ != nullptr; }
        const std::string& Address() const { return address_; }
        void Release();

    private:
        friend class TRemoteGuard;
        TPlace(TRemoteGuard* guard, std::string address) : guard_(guard), address_(std::move(address)) {}

        TRemoteGuard* guard_ = nullptr;
        std::string address_;
    };

    TRemoteGuard() = default;
    // Closes every connection it still holds. Every place must have been
    // given back (the listener's handlers have ended).
    ~TRemoteGuard();

    TRemoteGuard(const TRemoteGuard&) = delete;
    TRemoteGuard& operator=(const TRemoteGuard&) = delete;

    void SetLimits(const TLimits& limits);
    TLimits Limits() const;

    // The address a connection comes from, as it is counted: an IPv4
    // address as such (also when mapped into IPv6), an IPv6 address by its
    // /64 network, which one client usually has whole. "?" when unknown.
    static std::string ClientAddress(int fd);

    // A place for a new connection from `address`; an empty one when that
    // address, or everyone together, has as many strangers as allowed. A
    // refusal is logged at most once per address and interval.
    TPlace Admit(const std::string& address);
    // A connection that is turned away all the same; logged as above.
    void LogRefusal(const std::string& address, const std::string& text);
    // The access code was right: the place is given back and the address's
    // wrong codes are forgotten.
    void LoggedIn(TPlace& place);
    // A wrong access code: the guard takes the connection and closes it
    // when the address's pause is over; until then it keeps its place.
    // Returns the pause.
    Clock::duration WrongCode(TPlace place, std::shared_ptr<TClientSocket> socket);

    int Strangers() const;
    size_t Held() const;
    size_t Addresses() const;

private:
    struct TAddress {
        int strangers = 0;
        int failures = 0; // wrong codes not yet forgotten
        Clock::time_point lastFailure{};
        int unlogged = 0; // wrong codes not yet in the log
        std::optional<Clock::time_point> failuresLogged;
        std::optional<Clock::time_point> refusalLogged;
        Clock::time_point lastSeen{};
    };
    struct THeld {
        Clock::time_point until;
        std::shared_ptr<TClientSocket> socket;
        std::string address;
        bool placed; // holds a stranger's place of `address`
    };

    // The record of `address`, made when there is none. Caller holds mutex_.
    TAddress& Record(const std::string& address, Clock::time_point now, std::vector<std::string>& lines);
    void ReleaseLocked(const std::string& address);
    // The summaries of wrong codes that are due; the time the next one is.
    std::optional<Clock::time_point> TakeSummaries(Clock::time_point now, bool all, std::vector<std::string>& lines);
    bool RefusalLogDue(TAddress& record, Clock::time_point now);
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    TLimits limits_;
    std::unordered_map<std::string, TAddress> addresses_;
    std::vector<THeld> held_;
    int strangers_ = 0;
    int unloggedAddresses_ = 0; // records with unlogged > 0
    bool stopping_ = false;
    std::thread thread_; // started with the first wrong code
};
