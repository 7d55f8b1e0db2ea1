// Owns one of the program's long-lived objects and keeps the process-wide
// pointer to it in step: the pointer is a view for code that cannot be
// handed the object (remote commands, dialogs, recorders), set when the
// object is made and cleared once it is freed.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

template <class T>
class TOwnedGlobal {
public:
    // `name` is the view's name, for the error below.
    TOwnedGlobal(T*& view, const char* name) : view_(view), name_(name) {}
    ~TOwnedGlobal() { Free(); }

    TOwnedGlobal(const TOwnedGlobal&) = delete;
    TOwnedGlobal& operator=(const TOwnedGlobal&) = delete;

    // Frees the object held so far, then makes a new one. A view that is
    // set all the same was set by someone else, and pointing it here would
    // leave that one dangling or hide a leak, so that is refused.
    T& Make()
    {
        Free();
        if (view_ != nullptr)
            throw std::logic_error(std::string(name_) + " is set by someone other than its owner");
        object_ = std::make_unique<T>();
        view_ = object_.get();
        return *object_;
    }

    // The view is cleared only after the object is gone, because the
    // object's own teardown may still go through it.
    void Free()
    {
        if (!object_)
            return;
        object_.reset();
        view_ = nullptr;
    }

    T* Get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T*& view_;
    const char* name_;
    std::unique_ptr<T> object_;
};
