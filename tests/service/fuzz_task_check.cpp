// Arbitrary bytes, as a request body and as task text: every answer must be one the
// program accepts unchanged, every refusal a 4xx, and no check may take more than 50 ms of
// CPU per KiB of text (at least 50 ms) even in this instrumented build, where every
// allocation costs far more than in a release build. Every pattern is meant to run in
// linear time; an input that finds one that does not grows past any such allowance.
#include "check/TaskLintResult.h"
#include "service/CheckRequest.h"
#include "service/TaskLinter.h"
#include "service/TextPatterns.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace tessaline;

// Nanoseconds of user CPU this thread has spent.
static qint64 userNanoseconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return qint64(u.ru_utime.tv_sec) * 1'000'000'000 + qint64(u.ru_utime.tv_usec) * 1000;
}

// The least user CPU of three checks: a page fault storm or a busy machine slows one run,
// a pattern that is not linear slows them all.
static qint64 checkTime(const CheckRequest &request)
{
    qint64 least = -1;
    for (int i = 0; i < 3; ++i) {
        const qint64 start = userNanoseconds();
        TaskLinter::assess(request);
        const qint64 spent = userNanoseconds() - start;
        least = least < 0 ? spent : std::min(least, spent);
    }
    return least;
}

static void checkAnswer(const CheckRequest &request)
{
    const qint64 start = userNanoseconds();
    const TaskAssessment a = TaskLinter::assess(request);
    const qint64 allowance = 50'000'000 * std::max<qint64>(1, request.task.size() * 2 / 1024);
    if (userNanoseconds() - start > allowance) {
        if (const qint64 least = checkTime(request); least > allowance) {
            fprintf(stderr, "a check took %lld ms of CPU, over the %lld ms allowed\n", static_cast<long long>(least / 1'000'000),
                    static_cast<long long>(allowance / 1'000'000));
            std::abort();
        }
    }
    const auto decoded = TaskLintResult::decode(QJsonDocument(a.toJson()).toJson(QJsonDocument::Compact));
    if (!decoded || decoded->lints.size() != a.lints.size() || decoded->deferred != a.deferred
        || decoded->taskPacket != std::optional<QString>(a.taskPacket) || !decoded->reservePolicy)
        std::abort();
    // The copy the rules read turns back into the text exactly.
    const text::ReadingCopy copy(request.task);
    if (copy.restore(copy.text()) != request.task)
        std::abort();
    // A description with words never gets an empty Goal.
    static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{N}]"));
    if (request.task.contains(word) && !a.goal.contains(word))
        std::abort();
}

// The patterns compile on their first use, which would count against the first input:
// read a few descriptions of each shape before timing any.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *task : {
             "Crash on save\n\n## Steps to reproduce\n1. open\n\nExpected: it saves.\nFix the writer in io/save.cpp.",
             "Fix the parser; also add caching, but don't touch the API. Stop after an hour.\n- item\n```\nint x;\n```",
             "Improve everything across the codebase and investigate why it is slow. password=hunter22 -----BEGIN RSA PRIVATE KEY-----",
             "Traceback (most recent call last):\n  File \"a.py\", line 1\nKeyError: 'x'\nUser: hi\n$ make\nmigrate the app"}) {
        CheckRequest request;
        request.task = QString::fromUtf8(task);
        TaskLinter::assess(request);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto request = CheckRequest::decode(bytes)) {
        if (request->task.trimmed() != request->task || request->task.isEmpty())
            std::abort();
        checkAnswer(*request);
    } else if (request.error().code < 400 || request.error().code > 499) {
        std::abort();
    }
    CheckRequest asText;
    asText.task = QString::fromUtf8(bytes).trimmed();
    if (!asText.task.isEmpty() && graphemeCount(asText.task) <= CheckRequest::maxTaskCharacters)
        checkAnswer(asText);
    return 0;
}
