#include "check/TaskLintResult.h"
#include "service/CheckRequest.h"
#include "service/TaskLinter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace tessaline;

namespace {

QJsonArray corpus()
{
    QFile file(QStringLiteral(TESSALINE_FIXTURES "/service/corpus.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot open the corpus");
    return QJsonDocument::fromJson(file.readAll()).array();
}

TaskAssessment assess(const QJsonObject &request)
{
    const Expected<CheckRequest> parsed = CheckRequest::decode(QJsonDocument(request).toJson());
    if (!parsed)
        qFatal("request refused: %s", qPrintable(parsed.error().message));
    return TaskLinter::assess(*parsed);
}

QStringList codes(const TaskAssessment &a)
{
    QStringList out;
    for (const TaskLint &l : a.lints)
        out << l.code;
    return out;
}

} // namespace

class TestTaskLinter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void corpusCase_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        const QJsonArray entries = corpus();
        QVERIFY(entries.size() >= 100);
        for (const QJsonValue &v : entries)
            QTest::newRow(qPrintable(v[QLatin1String("name")].toString())) << v.toObject();
    }

    // Every described task gets the decision, size and lints written down for it, and an
    // answer that keeps the format's limits.
    void corpusCase()
    {
        QFETCH(QJsonObject, entry);
        const TaskAssessment a = assess(QJsonObject{{QStringLiteral("task"), entry[QLatin1String("task")]},
                                                    {QStringLiteral("quota"), entry[QLatin1String("quota")]}});
        QStringList expected;
        for (const QJsonValue &c : entry[QLatin1String("lints")].toArray())
            expected << c.toString();
        QCOMPARE(a.decision, entry[QLatin1String("decision")].toString());
        QCOMPARE(a.taskSize, entry[QLatin1String("size")].toString());
        QCOMPARE(codes(a).join(QLatin1Char(',')), expected.join(QLatin1Char(',')));

        QVERIFY(!a.reason.isEmpty());
        QVERIFY(a.lints.size() <= TaskAssessment::maxLints);
        for (const TaskLint &l : a.lints)
            QVERIFY(!l.title.isEmpty() && !l.fix.isEmpty() && !l.message.isEmpty());
        QVERIFY(a.deferred.size() <= TaskAssessment::maxDeferred);
        for (const QString &d : a.deferred)
            QVERIFY(!d.isEmpty());
        QVERIFY(!a.taskPacket.isEmpty());
        QVERIFY(graphemeCount(a.taskPacket) <= TaskAssessment::maxPacketCharacters);
        QVERIFY(QStringList({"light", "standard", "high"}).contains(a.reservePolicy));
        QVERIFY(!a.shape.scope.isEmpty() && !a.shape.validation.isEmpty() && !a.shape.stop.isEmpty());

        // The program accepts the answer as sent: nothing is dropped by its cleaning.
        const Expected<TaskLintResult> decoded = TaskLintResult::decode(QJsonDocument(a.toJson()).toJson(QJsonDocument::Compact));
        QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error().message));
        QCOMPARE(decoded->decision, a.decision);
        QCOMPARE(decoded->quota.reason, a.reason);
        QCOMPARE(decoded->taskSize, std::optional<QString>(a.taskSize));
        QCOMPARE(decoded->lints.size(), a.lints.size());
        for (qsizetype i = 0; i < a.lints.size(); ++i)
            QCOMPARE(decoded->lints[i].code, a.lints[i].code);
        QCOMPARE(decoded->deferred, a.deferred);
        QCOMPARE(decoded->taskPacket, std::optional<QString>(a.taskPacket));
        QVERIFY(decoded->reservePolicy.has_value());
        QVERIFY(decoded->taskShape.has_value());
        QCOMPARE(decoded->taskShape->rows().size(), 5);

        // The same request always gets the same answer.
        QCOMPARE(assess(QJsonObject{{QStringLiteral("task"), entry[QLatin1String("task")]},
                                    {QStringLiteral("quota"), entry[QLatin1String("quota")]}})
                     .toJson(),
                 a.toJson());
    }

    void reasonCitesFigures_data()
    {
        QTest::addColumn<QJsonObject>("quota");
        QTest::addColumn<QStringList>("fragments");
        QTest::newRow("both windows with resets")
            << QJsonObject{{"fiveHourRemainingPercent", 42}, {"fiveHourSecondsToReset", 7800},
                           {"weeklyRemainingPercent", 80}, {"weeklySecondsToReset", 3 * 86400 + 4 * 3600 + 59}}
            << QStringList{"42% left (resets in 2 h 10 min)", "80% left (resets in 3 d 4 h)"};
        QTest::newRow("five-hour only")
            << QJsonObject{{"fiveHourRemainingPercent", 7}, {"fiveHourSecondsToReset", 30}}
            << QStringList{"7% left (resets in under a minute)", "no weekly figure"};
        QTest::newRow("weekly exhausted")
            << QJsonObject{{"fiveHourRemainingPercent", 90}, {"weeklyRemainingPercent", 0}, {"weeklySecondsToReset", 3600}}
            << QStringList{"weekly window 0% left", "the weekly window is used up", "reset in 1 h"};
        QTest::newRow("nothing sent") << QJsonObject{} << QStringList{"No quota figures came with the request"};
    }

    void reasonCitesFigures()
    {
        QFETCH(QJsonObject, quota);
        QFETCH(QStringList, fragments);
        const TaskAssessment a = assess(QJsonObject{{"task", "Fix the typo in README.md."}, {"quota", quota}});
        for (const QString &f : fragments)
            QVERIFY2(a.reason.contains(f), qPrintable(a.reason));
        QVERIFY(a.reason.endsWith(QLatin1Char('.')));
    }

    // A pasted credential is flagged and never sent back, in any field of the answer.
    void secretsNeverEchoed_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("secret");
        QTest::newRow("token") << "Push with ghp_abcdefghijklmnopqrstuvwxyz0123456789 from ci.sh"
                               << "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
        QTest::newRow("password") << "Login fails with password=hunter22 on staging" << "hunter22";
        QTest::newRow("url") << "Connect to postgres://admin:s3cretpw@db:5432/app in db.ts" << "s3cretpw";
        QTest::newRow("key block") << "Load this:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEabc123\n-----END RSA PRIVATE KEY-----"
                                   << "MIIEabc123";
        QTest::newRow("in a deferred goal")
            << "Fix the parser. Also add the deploy step. Also rotate token sk-abcdefghijklmnopqrstuvwx123"
            << "sk-abcdefghijklmnopqrstuvwx123";
    }

    void secretsNeverEchoed()
    {
        QFETCH(QString, task);
        QFETCH(QString, secret);
        const TaskAssessment a = assess(QJsonObject{{"task", task}});
        QCOMPARE(a.lints.value(0).code, QStringLiteral("secret"));
        const QByteArray answer = QJsonDocument(a.toJson()).toJson();
        QVERIFY2(!answer.contains(secret.toUtf8()), answer.constData());
        QVERIFY(a.taskPacket.contains(QLatin1String("[redacted]")));
    }

    void deferredGoalsSplitOff()
    {
        const TaskAssessment a = assess(QJsonObject{
            {"task", "Add login. Add logout. Add password reset. Add email verification. Add two-factor codes. "
                     "Add session expiry. Add an audit log. Write tests for each."}});
        QCOMPARE(a.deferred, (QStringList{"Add logout", "Add password reset", "Add email verification",
                                          "Add two-factor codes", "Add session expiry"}));
        QVERIFY(a.shape.scope.startsWith(QLatin1String("Add login")));
        QVERIFY(a.taskPacket.contains(QLatin1String("Not in this run: Add logout;")));
        QVERIFY(a.lints.value(0).message.contains(QLatin1String("7 separate things")));
    }

    void shapeTakesTheUsersOwnClauses()
    {
        const TaskAssessment a = assess(QJsonObject{
            {"task", "Speed up the thumbnail cache in thumbs.cpp by hashing paths once; keep the on-disk format "
                     "unchanged and run the thumbnail tests. Stop after the cache change."}});
        QCOMPARE(a.shape.preserve, QStringLiteral("Keep the on-disk format unchanged."));
        QCOMPARE(a.shape.validation, QStringLiteral("Run the thumbnail tests."));
        QCOMPARE(a.shape.stop, QStringLiteral("Stop after the cache change."));
        QVERIFY(a.shape.scope.contains(QLatin1String("thumbs.cpp")));
    }

    // The longest description a client may send still gives a packet within the limit
    // every client accepts, cut on a character boundary.
    void packetStaysWithinLimit_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("ascii") << "word ";
        QTest::newRow("emoji with modifier") << QString::fromUtf8("👍🏽");
        QTest::newRow("combining accent") << QString::fromUtf8("e\u0301");
    }

    void packetStaysWithinLimit()
    {
        QFETCH(QString, unit);
        QString task = QStringLiteral("Fix the parser and add a test. ");
        while (graphemeCount(task) + graphemeCount(unit) <= CheckRequest::maxTaskCharacters)
            task += unit;
        const TaskAssessment a = assess(QJsonObject{{"task", task}});
        const qsizetype n = graphemeCount(a.taskPacket);
        QVERIFY2(n <= TaskAssessment::maxPacketCharacters, qPrintable(QString::number(n)));
        QVERIFY(a.taskPacket.isValidUtf16());
    }

    void requestRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("not json") << QByteArray("{task:") << 400;
        QTest::newRow("empty body") << QByteArray() << 400;
        QTest::newRow("array") << QByteArray("[]") << 400;
        QTest::newRow("no task") << QByteArray("{\"quota\":{}}") << 400;
        QTest::newRow("task null") << QByteArray("{\"task\":null}") << 400;
        QTest::newRow("task number") << QByteArray("{\"task\":5}") << 400;
        QTest::newRow("task blank") << QByteArray("{\"task\":\" \\n\\t \"}") << 422;
        QTest::newRow("quota array") << QByteArray("{\"task\":\"x\",\"quota\":[]}") << 400;
        QTest::newRow("percent text") << QByteArray("{\"task\":\"x\",\"quota\":{\"weeklyRemainingPercent\":\"5\"}}") << 400;
        QTest::newRow("percent fraction") << QByteArray("{\"task\":\"x\",\"quota\":{\"fiveHourRemainingPercent\":4.5}}") << 400;
        QTest::newRow("seconds negative") << QByteArray("{\"task\":\"x\",\"quota\":{\"fiveHourSecondsToReset\":-1}}") << 400;
        QTest::newRow("summary number") << QByteArray("{\"task\":\"x\",\"quota\":{\"pressureSummary\":3}}") << 400;
        QTest::newRow("too long") << (QByteArray("{\"task\":\"") + QByteArray(8001, 'a') + "\"}") << 422;
        QTest::newRow("body over 64 KiB") << (QByteArray("{\"task\":\"a\",\"pad\":\"") + QByteArray(64 * 1024, 'a') + "\"}") << 413;
    }

    void requestRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Expected<CheckRequest> r = CheckRequest::decode(body);
        QVERIFY(!r);
        QCOMPARE(r.error().code, status);
        QVERIFY(!r.error().message.isEmpty());
    }

    void requestAccepted_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("task");
        QTest::newRow("no quota key") << QByteArray("{\"task\":\"Fix it\"}") << "Fix it";
        QTest::newRow("quota null and trimmed") << QByteArray("{\"task\":\"\\n  Fix it \\u2003\",\"quota\":null}") << "Fix it";
        QTest::newRow("unknown keys and null figures")
            << QByteArray("{\"task\":\"Fix it\",\"extra\":1,\"quota\":{\"weeklyRemainingPercent\":null,\"x\":true}}") << "Fix it";
        // 8,000 characters of several code points each are within the limit.
        QTest::newRow("8000 emoji") << (QByteArray("{\"task\":\"") + QString::fromUtf8("👍🏽").repeated(8000).toUtf8() + "\"}")
                                    << QString::fromUtf8("👍🏽").repeated(8000);
    }

    void requestAccepted()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, task);
        const Expected<CheckRequest> r = CheckRequest::decode(body);
        QVERIFY2(r, r ? "" : qPrintable(r.error().message));
        QCOMPARE(r->task, task);
    }
};

QTEST_GUILESS_MAIN(TestTaskLinter)
#include "test_task_linter.moc"
