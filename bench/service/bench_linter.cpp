// Time of one task check without the network, on the development corpus and on
// adversarial descriptions of 8,000 characters built to find a pattern that is not linear:
// long runs of spaces, punctuation, combining marks and repeated keywords, and the largest
// characters a body may carry (30 marks on each letter, emoji sequences). Two figures per
// case: the check itself (reading, linting, writing the answer's fields), which the budget
// holds to; and the whole request with the JSON decoded and the answer encoded, which grows
// with the body's bytes like any JSON service's. Exits 1 when the worst check takes 5 ms or
// more, or the corpus median 0.2 ms or more.
//
//   nice -n 19 build/bin/bench_service_linter [runs]
#include "service/CheckRequest.h"
#include "service/TaskLinter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTextStream>

#include <algorithm>
#include <ctime>

using namespace tessaline;

namespace {

// CPU time of this thread: on a machine shared with builds, wall time measures the
// scheduler as much as the code.
qint64 cpuNow()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Times {
    qint64 check = 0; // nanoseconds of CPU, the median of the runs
    qint64 whole = 0;
};

Times medianTimes(const QByteArray &body, int runs)
{
    QList<qint64> checks, wholes;
    for (int i = 0; i < runs; ++i) {
        const qint64 start = cpuNow();
        const CheckRequest request = *CheckRequest::decode(body);
        const qint64 checkStart = cpuNow();
        const TaskAssessment assessment = TaskLinter::assess(request);
        const qint64 checkEnd = cpuNow();
        const QByteArray answer = QJsonDocument(assessment.toJson()).toJson(QJsonDocument::Compact);
        wholes << cpuNow() - start;
        checks << checkEnd - checkStart;
        if (answer.isEmpty())
            qFatal("empty answer");
    }
    std::sort(checks.begin(), checks.end());
    std::sort(wholes.begin(), wholes.end());
    return {checks[checks.size() / 2], wholes[wholes.size() / 2]};
}

QByteArray body(const QString &task)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("task"), task}}).toJson(QJsonDocument::Compact);
}

// The text repeated up to 8,000 user-perceived characters, after a request.
QString filled(const QString &head, const QString &unit, const QString &tail = {})
{
    QString t = head;
    const qsizetype room = CheckRequest::maxTaskCharacters - graphemeCount(head) - graphemeCount(tail);
    const qsizetype per = graphemeCount(unit);
    for (qsizetype n = 0; n + per <= room; n += per)
        t += unit;
    return t + tail;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QTextStream out(stdout);
    const QString fix = QStringLiteral("Fix the bug in a.c");
    const QString mark = QString(QChar(0x0301));
    const QList<std::pair<const char *, QString>> adversarial = {
        {"request then spaces", filled(fix, QStringLiteral(" "))},
        {"spaces then request", filled({}, QStringLiteral(" "), fix)},
        {"words between runs of spaces", filled(fix, QStringLiteral("a") + QString(60, QLatin1Char(' ')))},
        {"request then full stops", filled(fix, QStringLiteral("."))},
        {"request then commas", filled(fix, QStringLiteral(","))},
        {"request then dashes", filled(fix, QStringLiteral("-"))},
        {"mixed punctuation", filled(fix, QStringLiteral(".,;:!?-*_=()[]{}'\"`/\\#@"))},
        {"line breaks", filled(fix, QStringLiteral("\n"))},
        {"bullets", filled(fix, QStringLiteral("\n- "))},
        {"one word of 8,000 letters", filled(QStringLiteral("Fix "), QStringLiteral("a"))},
        {"base64 run", filled(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\n"), QStringLiteral("QUJD"))},
        {"combining marks, one each", filled(fix, QStringLiteral("e") + mark)},
        {"one run of 8,000 combining marks", fix + mark.repeated(8000)},
        {"30 combining marks on each letter", filled(fix, QStringLiteral("e") + mark.repeated(30))},
        {"emoji family sequences", filled(fix, QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"))},
        {"request, spaces, a word", fix + QString(7960, QLatin1Char(' ')) + QStringLiteral("x")},
        {"repeated 'also fix'", filled({}, QStringLiteral("also fix the parser "))},
        {"repeated 'and add'", filled(fix, QStringLiteral(" and add"))},
        {"repeated 'don't'", filled(fix, QStringLiteral(" don't"))},
        {"repeated 'stop when'", filled(fix, QStringLiteral(" stop when"))},
        {"repeated 'password is'", filled(fix, QStringLiteral(" password is"))},
        {"repeated 'password='", filled(fix, QStringLiteral(" password="))},
        {"repeated 'token '", filled(fix, QStringLiteral(" token"))},
        {"repeated 'api_key:'", filled(fix, QStringLiteral("api_key:"))},
        {"repeated BEGIN lines", filled(fix, QStringLiteral("-----BEGIN PRIVATE KEY-----"))},
        {"repeated 'https://a:'", filled(fix, QStringLiteral("https://a:"))},
        {"one URL with 2,000 '@'", filled(QStringLiteral("Fix https://u:p"), QStringLiteral("@a"))},
        {"repeated 'Authorization:'", filled(fix, QStringLiteral("Authorization: "))},
        {"repeated 'curl -u'", filled(QStringLiteral("curl"), QStringLiteral(" -u a:"))},
        {"repeated 'the '", filled(fix, QStringLiteral(" the"))},
        {"repeated '# '", filled(fix, QStringLiteral("\n# "))},
        {"repeated backticks", filled(fix, QStringLiteral("`"))},
        {"repeated quotes", filled(fix, QStringLiteral("\""))},
        {"repeated 'Expected:'", filled(fix, QStringLiteral("\nExpected:"))},
        {"repeated sentences", filled(QStringLiteral("Fix the parser and add a test. "), QStringLiteral("The report view lists rows. "))},
    };
    qint64 worst = 0;
    const char *worstName = "";
    out << "Adversarial descriptions of 8,000 characters (CPU time, median of " << runs
        << " runs: the check / the whole request, UTF-16 units):\n";
    for (const auto &[name, task] : adversarial) {
        const Times t = medianTimes(body(task), runs);
        out << QStringLiteral("  %1 %2 ms / %3 ms  %4\n")
                   .arg(QLatin1String(name), -34)
                   .arg(t.check / 1e6, 7, 'f', 3)
                   .arg(t.whole / 1e6, 7, 'f', 3)
                   .arg(task.size());
        out.flush();
        if (t.check > worst) {
            worst = t.check;
            worstName = name;
        }
    }

    QList<qint64> corpus;
    for (const char *fixture : {"corpus.json", "requests.json", "requests-heldout.json"}) {
        QFile file(QStringLiteral(TESSALINE_FIXTURES "/service/") + QLatin1String(fixture));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", fixture);
        for (const QJsonValue &v : QJsonDocument::fromJson(file.readAll()).array()) {
            QJsonObject request{{QStringLiteral("task"), v[QLatin1String("task")]}};
            if (v[QLatin1String("quota")].isObject())
                request.insert(QStringLiteral("quota"), v[QLatin1String("quota")]);
            corpus << medianTimes(QJsonDocument(request).toJson(QJsonDocument::Compact), runs).check;
        }
    }
    std::sort(corpus.begin(), corpus.end());
    const qint64 median = corpus[corpus.size() / 2];
    const qint64 slowest = corpus.constLast();
    if (slowest > worst) {
        worst = slowest;
        worstName = "a corpus description";
    }
    out << QStringLiteral("Development corpus, %1 descriptions: median %2 ms, p90 %3 ms, slowest %4 ms\n")
               .arg(corpus.size())
               .arg(median / 1e6, 0, 'f', 3)
               .arg(corpus[corpus.size() * 9 / 10] / 1e6, 0, 'f', 3)
               .arg(slowest / 1e6, 0, 'f', 3);
    const bool ok = worst < 5'000'000 && median < 200'000;
    out << QStringLiteral("Worst case %1 ms (%2), budget 5 ms; corpus median budget 0.2 ms: %3\n")
               .arg(worst / 1e6, 0, 'f', 3)
               .arg(QLatin1String(worstName), ok ? QStringLiteral("within budget") : QStringLiteral("OVER BUDGET"));
    return ok ? 0 : 1;
}
