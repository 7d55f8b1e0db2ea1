// The recordings window's own thread for the call index: a PostgreSQL
// server far away or a SQLite file busy with the writer never holds up the
// window. Jobs run one after another on that thread with the index it keeps
// open; what they find goes back to the window as queued calls.
#pragma once

#include "index/CallIndex.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <string>

class TIndexWorker {
public:
    // `target`: what OpenCallIndex takes. The index is opened with the
    // first job, and opened again after an error.
    explicit TIndexWorker(std::string target);
    // Waits for the job that runs; the jobs not started yet are dropped.
    ~TIndexWorker();
    TIndexWorker(const TIndexWorker&) = delete;
    TIndexWorker& operator=(const TIndexWorker&) = delete;

    // Runs `job` on the worker's thread with the index, or with nullptr
    // while the recorder has written none yet (it is never made here). An
    // error of the index goes to `failed`, called on `receiver`'s thread.
    void Run(QObject* receiver, std::function<void(TCallIndex* index)> job,
             std::function<void(const QString& error)> failed);

private:
    TCallIndex* Open();

    std::string target_;
    std::unique_ptr<TCallIndex> index_; // the worker thread's alone
    QThread thread_;
    QObject context_;                   // lives on thread_
};
