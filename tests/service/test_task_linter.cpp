#include "check/TaskLintResult.h"
#include "service/CheckRequest.h"
#include "service/TaskLinter.h"
#include "service/TextPatterns.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

using namespace tessaline;

namespace {

TaskAssessment assess(const QJsonValue &task, const QJsonValue &quota = {})
{
    const Expected<CheckRequest> parsed = CheckRequest::decode(QJsonDocument(QJsonObject{{"task", task}, {"quota", quota}}).toJson());
    if (!parsed)
        qFatal("request refused: %s", qPrintable(parsed.error().message));
    return TaskLinter::assess(*parsed);
}

QJsonArray fixture(const char *name)
{
    QFile file(QStringLiteral(TESSALINE_FIXTURES "/service/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read fixture %s", name);
    return QJsonDocument::fromJson(file.readAll()).array();
}

// Case and runs of white space do not matter when looking for the user's words.
QString folded(const QString &s)
{
    return s.simplified().toLower();
}

// Deterministic stand-ins for the random part of a credential.
QString noise(int n, quint32 seed, QLatin1StringView alphabet = QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"))
{
    QString s;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s += alphabet.at((seed >> 16) % alphabet.size());
    }
    return s;
}

QString digits(int n, quint32 seed) { return noise(n, seed, QLatin1StringView("0123456789")); }

bool hasLint(const TaskAssessment &a, const char *code)
{
    return std::any_of(a.lints.begin(), a.lints.end(), [&](const TaskLint &l) { return l.code == QLatin1String(code); });
}

} // namespace

class TestTaskLinter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void corpusCase_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        const QJsonArray entries = fixture("corpus.json");
        QVERIFY(entries.size() >= 100);
        for (const QJsonValue &v : entries)
            QTest::newRow(qPrintable(v["name"].toString())) << v.toObject();
    }

    // Each task gets its recorded decision, size and lints, in an answer the program
    // accepts as sent: nothing dropped by its cleaning.
    void corpusCase()
    {
        QFETCH(QJsonObject, entry);
        const TaskAssessment a = assess(entry["task"], entry["quota"]);
        QStringList expected, codes;
        for (const QJsonValue &c : entry["lints"].toArray())
            expected << c.toString();
        for (const TaskLint &l : a.lints)
            codes << l.code;
        QCOMPARE(a.decision, entry["decision"].toString());
        QCOMPARE(a.taskSize, entry["size"].toString());
        QCOMPARE(codes, expected);

        const Expected<TaskLintResult> d = TaskLintResult::decode(QJsonDocument(a.toJson()).toJson(QJsonDocument::Compact));
        QVERIFY2(d, d ? "" : qPrintable(d.error().message));
        QVERIFY(d->decision == a.decision && d->taskSize == a.taskSize && d->quota.reason == a.reason && d->deferred == a.deferred);
        QVERIFY(d->lints.size() == a.lints.size() && d->taskPacket == a.taskPacket && d->reservePolicy && d->taskShape && d->taskShape->rows().size() == 5);
    }

    // Descriptions as people write them, each labelled with its main request. Whatever
    // else the linter says, it must not hurt the job: the main request is the Goal, never
    // put off or turned into the Stop line, and one job is never called several. Then
    // descriptions of odd shapes, whose Goal must still carry some of their words.
    void requestKeptWhole_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        const QJsonArray entries = fixture("requests.json");
        QVERIFY(entries.size() >= 150);
        for (const QJsonValue &v : entries)
            QTest::newRow(qPrintable(v["name"].toString())) << v.toObject();
        const auto odd = [](const char *name, const QString &task, const QString &word) {
            QTest::newRow(name) << QJsonObject{{"task", task}, {"main", word}};
        };
        odd("only a fence", "```\nint main() { return 1; }\nfoo();\nbar();\n```", "main");
        odd("only a trace", "Traceback (most recent call last):\n  File \"a.py\", line 1, in <module>\nKeyError: 'user'", "Traceback");
        odd("only reproduction steps", "Steps to reproduce:\n1. open the app\n2. tap sync", "open the app");
        odd("markup and punctuation", "***!!!*** fix ??? ---", "fix");
        odd("headings only", "# Bug\n## Summary", "Bug");
        odd("only a credential", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "redacted");
        odd("non-latin", QString::fromUtf8("修复登录页面的崩溃"), QString::fromUtf8("修复"));
    }

    void requestKeptWhole()
    {
        QFETCH(QJsonObject, entry);
        const TaskAssessment a = assess(entry["task"]);
        const QString main = folded(entry["main"].toString());
        QVERIFY2(folded(a.goal).contains(main), qPrintable(a.goal));
        QVERIFY(a.taskPacket.startsWith(QStringLiteral("Goal: ") + a.goal));
        for (const QString &d : a.deferred)
            QVERIFY2(!folded(d).contains(main), qPrintable(d));
        QVERIFY2(!folded(a.shape.stop).contains(main), qPrintable(a.shape.stop));
        if (!entry["multi"].toBool())
            QVERIFY2(!hasLint(a, "multiple_goals"), qPrintable(a.deferred.join(QStringLiteral(" | "))));
    }

    // The figures service/README.md quotes, for the development set the rules were tuned
    // on (held to at least 80% of multi-job descriptions caught and of "no way to
    // validate" agreeing with the label) and for the held-out set, which is only printed:
    // asserting on it would start tuning the rules to it.
    void requestCorpusFigures()
    {
        for (const char *name : {"requests.json", "requests-heldout.json"}) {
            int goal = 0, kept = 0, single = 0, falseMulti = 0, multi = 0, caught = 0, agree = 0;
            const QJsonArray entries = fixture(name);
            for (const QJsonValue &v : entries) {
                const TaskAssessment a = assess(v["task"]);
                const QString main = folded(v["main"].toString());
                goal += folded(a.goal).contains(main);
                kept += !folded(a.shape.stop).contains(main)
                    && std::none_of(a.deferred.begin(), a.deferred.end(), [&](const QString &d) { return folded(d).contains(main); });
                (v["multi"].toBool() ? caught : falseMulti) += hasLint(a, "multiple_goals");
                ++(v["multi"].toBool() ? multi : single);
                agree += hasLint(a, "no_validation") != v["check"].toBool();
            }
            const QString figures = QString("%1: Goal %2/%3, kept out of deferred and Stop %4/%3, multiple_goals on %5/%6 "
                                            "single-job and %7/%8 multi-job, no_validation agrees %9/%3")
                                        .arg(QLatin1String(name)).arg(goal).arg(entries.size()).arg(kept).arg(falseMulti)
                                        .arg(single).arg(caught).arg(multi).arg(agree);
            qInfo("%s", qPrintable(figures));
            if (QLatin1String(name) == QLatin1String("requests.json"))
                QVERIFY2(caught * 10 >= multi * 8 && agree * 10 >= int(entries.size()) * 8, qPrintable(figures));
        }
    }

    // A prohibition binds the job it belongs to: it lands in Preserve, never in a deferred
    // item or the Stop line, and the request said beside it (after "Just", "Only",
    // "Instead", "Please") is still the Goal.
    void prohibitionIsConstraint_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("constraint");
        const auto row = [](const char *name, const char *task, const char *request, const char *constraint) {
            QTest::newRow(name) << QString(task) << QString(request) << QString(constraint);
        };
        row("also, don't", "Fix the crash in parser.c when the input is empty. Also, don't remove the retry loop.",
            "Fix the crash in parser.c", "don't remove the retry loop");
        row("separately, never", "Fix the login redirect loop. Separately, never log the password field.",
            "Fix the login redirect loop", "never log the password field");
        row("first, then just", "Don't merge anything. Just investigate why CI fails on arm64 and report back.",
            "investigate why CI fails on arm64", "don't merge anything");
        row("first, then just make", "Don't touch the tests. Just make the build pass on arm64.", "make the build pass on arm64",
            "don't touch the tests");
        row("leading without", "Without changing the public API, speed up the JSON encoder in encode.go.",
            "speed up the JSON encoder", "without changing the public api");
        row("keep, then only", "Keep the old endpoints working. Only add the v2 routes in api/routes.py.", "add the v2 routes",
            "keep the old endpoints working");
        row("leave alone", "Leave the Windows installer alone and fix the postinst script of the .deb.", "fix the postinst script",
            "leave the windows installer alone");
        row("please do not touch, instead", "Please do not touch the migrations. Instead, rename the column in the model.",
            "rename the column in the model", "do not touch the migrations");
        row("but never, mid-sentence", "Add retry with backoff to the uploader, but never retry on 4xx.",
            "Add retry with backoff to the uploader", "never retry on 4xx");
    }

    void prohibitionIsConstraint()
    {
        QFETCH(QString, task);
        QFETCH(QString, request);
        QFETCH(QString, constraint);
        const TaskAssessment a = assess(task);
        QVERIFY2(folded(a.goal).contains(folded(request)), qPrintable(a.goal));
        QVERIFY2(folded(a.shape.preserve).contains(constraint), qPrintable(a.shape.preserve));
        QVERIFY2(!folded(a.shape.stop).contains(constraint), qPrintable(a.shape.stop));
        QVERIFY2(a.deferred.isEmpty() && !hasLint(a, "multiple_goals"), qPrintable(a.deferred.join(QStringLiteral(" | "))));
    }

    // What the answer must say, and a pasted credential it must flag yet never send back.
    void answerText_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QJsonObject>("quota");
        QTest::addColumn<QStringList>("says");
        const QString typo = QStringLiteral("Fix the typo in README.md.");
        QTest::newRow("both windows with resets")
            << typo << QJsonObject{{"fiveHourRemainingPercent", 42}, {"fiveHourSecondsToReset", 7800},
                                   {"weeklyRemainingPercent", 80}, {"weeklySecondsToReset", 3 * 86400 + 4 * 3600 + 59}}
            << QStringList{"42% left (resets in 2 h 10 min)", "80% left (resets in 3 d 4 h)", R"("reservePolicy":"light")"};
        QTest::newRow("five-hour only") << typo << QJsonObject{{"fiveHourRemainingPercent", 7}, {"fiveHourSecondsToReset", 30}}
                                        << QStringList{"7% left (resets in under a minute)", "no weekly figure",
                                                       R"("reservePolicy":"standard")"}; // a low band asks for more
        QTest::newRow("weekly exhausted")
            << typo << QJsonObject{{"fiveHourRemainingPercent", 90}, {"weeklyRemainingPercent", 0}, {"weeklySecondsToReset", 3600}}
            << QStringList{"weekly window 0% left", "the weekly window is used up", "reset in 1 h"};
        QTest::newRow("goals past the first deferred, five at most")
            << "Add login. Add logout. Add password reset. Add email verification. Add two-factor codes. Add session expiry. "
               "Add an audit log. Write tests for each." << QJsonObject{}
            << QStringList{R"("defer":["Add logout","Add password reset","Add email verification","Add two-factor codes","Add session expiry"])",
                           "Not in this run: Add logout;"};
        QTest::newRow("vague, small, plan first") << "Improve the code and clean things up." << QJsonObject{}
                                                  << QStringList{R"("decision":"plan_first")", "small and vague"};
        QTest::newRow("shape from the user's own clauses")
            << "Speed up the thumbnail cache in thumbs.cpp by hashing paths once; keep the on-disk format unchanged and run the "
               "thumbnail tests. Stop after the cache change." << QJsonObject{}
            << QStringList{R"("preserve":"Keep the on-disk format unchanged.")", R"("validation":"Run the thumbnail tests.")",
                           R"("stop":"Stop after the cache change.")"};
    }

    void answerText()
    {
        QFETCH(QString, task);
        QFETCH(QJsonObject, quota);
        QFETCH(QStringList, says);
        const QString answer = QString::fromUtf8(QJsonDocument(assess(task, quota).toJson()).toJson(QJsonDocument::Compact));
        for (const QString &s : says)
            QVERIFY2(answer.contains(s), qPrintable(answer));
    }

    // Credentials as people paste them: the token formats of gitleaks' default rules, names
    // with the keyword anywhere, "… is <value>", URLs, command lines, headers, escaped
    // JSON, key blocks. Each is flagged, no eight characters of it come back in any field,
    // the words on either side survive, and the Goal still holds the request. The last
    // rows look alike but are not credentials, and must come back untouched.
    void credentialNeverReturned_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("secret"); // empty: nothing may be flagged
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("request");
        const auto row = [](const char *name, const QString &before, const QString &secret, const QString &after,
                            const char *request) { QTest::newRow(name) << before << secret << after << QString(request); };
        const char *fix = "Fix the deploy step";
        const QString deploy = QStringLiteral("Fix the deploy step in ci/deploy.sh; it uses ");
        row("openai project key", deploy, "sk-proj-" + noise(74, 1) + "T3BlbkFJ" + noise(74, 2), " and fails.", fix);
        row("stripe live key", deploy, "sk_live_" + noise(24, 4), " in payments/config.py", fix);
        row("github fine-grained", deploy, "github_pat_" + noise(22, 8) + "_" + noise(59, 9), " to clone", fix);
        row("gitlab token", deploy, "glpat-" + noise(20, 10), " to mirror", fix);
        row("slack bot token", deploy, "xoxb-" + digits(12, 11) + "-" + digits(13, 12) + "-" + noise(24, 13), " but gets 403", fix);
        row("slack webhook", deploy, "https://hooks.slack.com/services/T" + noise(8, 18) + "/B" + noise(10, 19) + "/" + noise(24, 20), ", make it retry", fix);
        row("aws key id", deploy, "AKIA" + noise(16, 21, QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")), " in us-east-1", fix);
        row("aws secret after its id", "Fix the upload: key AKIAIOSFODNN7EXAMPLE, secret key ", "wJalrXUtnFEMI/K7MDENG/bPxRfiCY" + noise(10, 22), " fails", "Fix the upload");
        row("google api key", deploy, "AIza" + noise(35, 25), " on staging", fix);
        row("jwt", "Fix the token check: this one fails validation ",
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvZSJ9." + noise(43, 26), " on login", "Fix the token check");
        row("key block cut off before its END line", "Here's the key I use.\n",
            "-----BEGIN RSA PRIVATE KEY-----\nMIIEow" + noise(58, 29) + "\n" + noise(64, 30) + "\n" + noise(20, 31),
            "\n\nThe server says invalid format. Fix the key loader in ssh/keys.go.", "Fix the key loader in ssh/keys.go");
        row("pgp key block", "Import ", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF" + noise(58, 32) + "\n=" + noise(4, 33)
            + "\n-----END PGP PRIVATE KEY BLOCK-----", " into the release keyring", "Import");
        row("keyword inside the name", "Fix psql in ci.sh: PGPASSWORD=", noise(14, 34) + "#2", " psql -h db", "Fix psql in ci.sh");
        row("keyword first in the name", "Fix boot: SECRET_KEY_BASE=", noise(64, 35, QLatin1StringView("0123456789abcdef")), " in .env", "Fix boot");
        row("quote inside the value", "Fix login with password=", "it's4me", " on staging", "Fix login");
        row("quoted with spaces", "Fix compose: DB_PASSWORD=\"", "correct horse battery staple", "\" is ignored", "Fix compose");
        row("long value after a colon", "Fix the config loader, it chokes on api_key: ", noise(240, 36), " in app.yaml", "Fix the config loader");
        row("the password is", "Fix the login form: the staging password is ", "Summer2024!", " and it is rejected", "Fix the login form");
        row("escaped json", "Fix the logger, it prints {\\\"password\\\":\\\"", "Wr0ngH0rse!", "\\\",\\\"user\\\":\\\"bob\\\"}", "Fix the logger");
        row("url password with @ and /", "Fix the clone of https://deploy:", "p@ss/w0rd9", "@git.example.com:8443/app.git", "Fix the clone");
        row("escaped url", "Fix the parser for {\\\"url\\\":\\\"https:\\/\\/admin:", "Zx81!qWe", "@api.example.com\\/v2\\\"}", "Fix the parser");
        row("url password without a user", "Fix the cache at redis://:", "hunter2hunter2", "@cache:6379/0, it times out", "Fix the cache");
        row("url at the end of a sentence", "Fix the mailer: SMTP_URL=smtps://alerts%40example.com:", "pa55w0rd", "@smtp.example.com:465. It fails",
            "Fix the mailer");
        row("curl -u", "Fix the health check: curl -u admin:", "S3cr3tPass", " https://api.example.com/health", "Fix the health check");
        row("mysql -p", "Fix the import: mysql -u root -p", "Hunter2Pass", " app < dump.sql", "Fix the import");
        row("lower-case authorization header", "Fix the 401 from curl -H 'authorization: bearer ", noise(40, 37), "' on /me", "Fix the 401");
        row("cookie header", "Fix CSRF: we send Cookie: ", "session=" + noise(24, 38) + "; csrftoken=" + noise(16, 39), " with it", "Fix CSRF");
        row("password is prose", "Show an error when the password is incorrect.", "", "", "Show an error when the password is incorrect");
        row("git hash", "Revert 3f786850e387550fdab836ed7e6dc881de23001b and add a test.", "", "", "Revert 3f786850e387550fdab836ed7e6dc881de23001b");
        row("placeholder", "Read the key from api_key=${API_KEY} instead of the file.", "", "", "api_key=${API_KEY}");
        row("forty-character path", "Move src/components/dashboard/widgets/Chart.tsx into lib.", "", "", "src/components/dashboard/widgets/Chart.tsx");
    }

    void credentialNeverReturned()
    {
        QFETCH(QString, before);
        QFETCH(QString, secret);
        QFETCH(QString, after);
        QFETCH(QString, request);
        const TaskAssessment a = assess(before + secret + after);
        QStringList fields{a.goal, a.reason, a.taskPacket, a.shape.scope, a.shape.preserve, a.shape.validation, a.shape.stop};
        fields += a.deferred;
        for (const TaskLint &l : a.lints)
            fields << l.title << l.message << l.fix;
        const QString answer = fields.join(QLatin1Char('\n'));
        QCOMPARE(hasLint(a, "secret"), !secret.isEmpty());
        QVERIFY2(folded(a.goal).contains(folded(request)), qPrintable(a.goal));
        // The words on either side of the credential survive.
        QVERIFY2(a.taskPacket.contains(before.right(8).trimmed()) && a.taskPacket.contains(after.left(8).trimmed()), qPrintable(a.taskPacket));
        const QString body = QString(secret).remove(QRegularExpression(QStringLiteral("-----[A-Z ]+-----")));
        for (qsizetype i = 0; i + 8 <= body.size(); ++i)
            QVERIFY2(!answer.contains(body.mid(i, 8)), qPrintable(body.mid(i, 8)));
    }

    // A match PCRE2 gives up on (here its match limit) is an error, never "no match":
    // read as no match it would let a credential or a clause boundary slip by.
    void patternFailureIsAnError()
    {
        const QRegularExpression catastrophic(QStringLiteral("(a+)+$"));
        bool failed = false;
        try {
            rx::contains(catastrophic, QString(40, QLatin1Char('a')) + QLatin1Char('b'));
        } catch (const rx::Failure &) {
            failed = true;
        }
        QVERIFY(failed);
    }

    // The longest description a client may send still gives a packet within the limit
    // every client accepts, cut on a character boundary.
    void packetStaysWithinLimit_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("ascii") << "word ";
        QTest::newRow("emoji with modifier") << QString::fromUtf8("👍🏽");
    }

    void packetStaysWithinLimit()
    {
        QFETCH(QString, unit);
        QString task = QStringLiteral("Fix the parser and add a test. ");
        while (graphemeCount(task) + graphemeCount(unit) <= CheckRequest::maxTaskCharacters)
            task += unit;
        const TaskAssessment a = assess(task);
        QVERIFY(graphemeCount(a.taskPacket) <= TaskAssessment::maxPacketCharacters);
        QVERIFY(a.taskPacket.isValidUtf16());
    }

    // Status 0: accepted, with the task as given but trimmed. The HTTP test covers one
    // refusal of each status; these are the finer points of the format.
    void decodeRequest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("task");
        QTest::newRow("task missing") << QByteArray(R"({"quota":{}})") << 400 << "";
        QTest::newRow("task blank") << QByteArray(R"({"task":" \n\t "})") << 422 << "";
        QTest::newRow("8001 characters of two code points") << "{\"task\":\"" + QString::fromUtf8("e\u0301").repeated(8001).toUtf8() + "\"}" << 422 << "";
        QTest::newRow("quota array") << QByteArray(R"({"task":"x","quota":[]})") << 400 << "";
        QTest::newRow("percent fraction") << QByteArray(R"({"task":"x","quota":{"fiveHourRemainingPercent":4.5}})") << 400 << "";
        QTest::newRow("seconds negative") << QByteArray(R"({"task":"x","quota":{"fiveHourSecondsToReset":-1}})") << 400 << "";
        QTest::newRow("quota null, trimmed") << QByteArray(R"({"task":"\n  Fix it \u2003","quota":null})") << 0 << "Fix it";
        QTest::newRow("unknown keys, null figures")
            << QByteArray(R"({"task":"Fix it","extra":1,"quota":{"weeklyRemainingPercent":null,"x":true}})") << 0 << "Fix it";
        QTest::newRow("8000 emoji") << ("{\"task\":\"" + QString::fromUtf8("👍🏽").repeated(8000).toUtf8() + "\"}") << 0
                                    << QString::fromUtf8("👍🏽").repeated(8000);
    }

    void decodeRequest()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, task);
        const Expected<CheckRequest> r = CheckRequest::decode(body);
        QCOMPARE(r ? 0 : r.error().code, status);
        QCOMPARE(r ? r->task : QString(), task);
    }
};

QTEST_GUILESS_MAIN(TestTaskLinter)
#include "test_task_linter.moc"
