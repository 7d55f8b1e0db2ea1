/*
 * Keeps one call index open on a thread of its own and runs jobs there in turn through `context_`,
 * a QObject living on that thread. `Run` queues a lambda that opens the index if needed and calls
 * the job. An exception drops the index, so the next job opens it afresh, and the error text goes
 * back to `receiver` as a queued call.
 */
#include "recall/IndexWorker.h"

#include <filesystem>
#include <utility>

TIndexWorker::TIndexWorker(std::string target) : target_(std::move(target))
{
    thread_.setObjectName(QStringLiteral("call index"));
    // `context_` is moved before the thread starts, so every lambda queued on it runs on
    // `thread_`.
    context_.moveToThread(&thread_);
    thread_.start();
}

TIndexWorker::~TIndexWorker()
{
    thread_.quit();
    thread_.wait();
}

TCallIndex* TIndexWorker::Open()
{
    if (index_)
        return index_.get();
    // A SQLite file that is not there yet yields nullptr, so the index file is never created here.
    if (!IsPostgresTarget(target_)) {
        std::error_code error;
        if (!std::filesystem::exists(target_, error))
            return nullptr;
    }
    // Read-write: the window puts legal holds on and lifts them.
    std::unique_ptr<TCallIndex> index = OpenCallIndex(target_, TIndexAccess::ReadWrite);
    if (index->SchemaVersion() == 0)
        return nullptr;
    index_ = std::move(index);
    return index_.get();
}

void TIndexWorker::Run(QObject* receiver, std::function<void(TCallIndex* index)> job,
                       std::function<void(const QString& error)> failed)
{
    QMetaObject::invokeMethod(&context_, [this, receiver, job = std::move(job), failed = std::move(failed)] {
        QString error;
        try {
            job(Open());
            return;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        // Dropped so the next job reopens the index.
        index_.reset();
        QMetaObject::invokeMethod(receiver, [failed, error] { failed(error); });
    });
}
