#include "service/Redactor.h"

#include "service/TextPatterns.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

// Every finder below reads the text once from left to right, with lookahead bounded by a
// constant or by the token it is reading, so the whole redaction stays linear in the
// length of the text whatever it holds. The regular expressions use only possessive
// quantifiers on single character classes.

namespace tessaline {

namespace {

using RE = QRegularExpression;

enum Kind { PrivateKey, AccessToken, Webhook, SecretKey, UrlPassword, Password, Cookie };

const char *const kindNames[] = {"a private key", "an access token", "a webhook URL", "a secret key",
                                 "a password in a URL", "a password", "a session cookie"};

struct Span {
    qsizetype start, end;
    Kind kind;
};

bool isSpace(QChar c) { return c.isSpace(); }
bool isWord(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }
bool isBase64(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('/')
        || c == QLatin1Char('=');
}
bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('`'); }

bool startsWithAt(const QString &t, qsizetype i, QLatin1StringView s)
{
    return i >= 0 && i + s.size() <= t.size() && QStringView(t).mid(i, s.size()).compare(s, Qt::CaseInsensitive) == 0;
}

// A line break written out in escaped JSON ("\n", "\\r\\n"): the backslashes and the letter.
qsizetype escapedBreak(const QString &t, qsizetype i)
{
    qsizetype j = i;
    while (j < t.size() && t[j] == QLatin1Char('\\'))
        ++j;
    if (j > i && j < t.size() && (t[j] == QLatin1Char('n') || t[j] == QLatin1Char('r') || t[j] == QLatin1Char('t')))
        return j + 1 - i;
    return 0;
}

// ---- Private keys ---------------------------------------------------------------------

// "-----BEGIN … PRIVATE KEY-----" or the END line at i: the index just past it, or -1.
qsizetype armorLine(const QString &t, qsizetype i, QLatin1StringView word)
{
    if (!startsWithAt(t, i, QLatin1StringView("-----")) || !startsWithAt(t, i + 5, word))
        return -1;
    qsizetype j = i + 5 + word.size();
    const qsizetype limit = std::min(t.size(), j + 100);
    for (; j < limit; ++j) {
        if (startsWithAt(t, j, QLatin1StringView("PRIVATE KEY"))) {
            j += 11;
            if (startsWithAt(t, j, QLatin1StringView(" BLOCK")))
                j += 6;
            return startsWithAt(t, j, QLatin1StringView("-----")) ? j + 5 : -1;
        }
        const QChar c = t[j];
        if (!(c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('_') || c == QLatin1Char('-')))
            return -1;
    }
    return -1;
}

// The end of a key block whose header ends at i: its END line when one follows the
// base64, otherwise where the base64 stops. A block cut off before its END line must not
// take the prose after it, so the body is read line by line: every line as wide as the
// first, then one shorter last line (a line of prose has spaces or punctuation, or a
// different width). A key pasted onto one line keeps its chunks apart with spaces instead.
qsizetype keyBlockEnd(const QString &t, qsizetype i)
{
    qsizetype end = i;
    qsizetype width = -1; // -1: nothing read yet; 0: chunks on one line
    bool header = true;   // "Proc-Type: …", "Version: …" may follow the BEGIN line
    bool last = false;    // the short last line was read: only a checksum and END may follow
    for (;;) {
        bool brokeBefore = false;
        while (i < t.size()) {
            if (t[i] == QLatin1Char('\n') || t[i] == QLatin1Char('\r')) {
                brokeBefore = true;
                ++i;
            } else if (isSpace(t[i])) {
                ++i;
            } else if (const qsizetype n = escapedBreak(t, i)) {
                brokeBefore = true;
                i += n;
            } else {
                break;
            }
        }
        if (const qsizetype e = armorLine(t, i, QLatin1StringView("END")); e >= 0)
            return e;
        if (header && brokeBefore) {
            // An armour header ("Proc-Type: 4,ENCRYPTED", "Version: …") runs to the end of its line.
            qsizetype k = i;
            while (k < t.size() && (t[k].isLetter() || t[k] == QLatin1Char('-')))
                ++k;
            if (k > i && k < t.size() && t[k] == QLatin1Char(':')) {
                while (k < t.size() && t[k] != QLatin1Char('\n') && !(t[k] == QLatin1Char('\\') && escapedBreak(t, k)))
                    ++k;
                end = i = k;
                continue;
            }
        }
        qsizetype j = i;
        bool base64 = true;
        while (j < t.size() && !isSpace(t[j]) && !(t[j] == QLatin1Char('\\') && escapedBreak(t, j))
               && t[j] != QLatin1Char('-')) {
            base64 = base64 && isBase64(t[j]);
            ++j;
        }
        const qsizetype len = j - i;
        if (len == 0)
            return end;
        header = false;
        if (!base64)
            return end;
        // What follows the chunk: a line break (or the end of the text) or more on its line.
        qsizetype k = j;
        while (k < t.size() && (t[k] == QLatin1Char(' ') || t[k] == QLatin1Char('\t')))
            ++k;
        const bool breakAfter = k == t.size() || t[k] == QLatin1Char('\n') || t[k] == QLatin1Char('\r') || escapedBreak(t, k);
        const bool endNext = armorLine(t, k, QLatin1StringView("END")) >= 0;
        const bool ownLine = brokeBefore && (breakAfter || endNext);
        const bool checksum = len == 5 && t[i] == QLatin1Char('=');
        if (last) {
            if (!(checksum && ownLine))
                return end;
            end = i = j;
            continue;
        }
        if (width < 0) {
            width = ownLine ? len : 0;
            if (len < 16 && !endNext)
                return end;
        } else if (width > 0) {
            if (!ownLine || len > width)
                return end;
            last = len < width;
        } else if (len < 16 && !endNext) {
            return end;
        }
        end = i = j;
    }
}

void findPrivateKeys(const QString &t, QList<Span> &spans)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype b = t.indexOf(QLatin1StringView("-----BEGIN"), from, Qt::CaseInsensitive);
        if (b < 0)
            return;
        const qsizetype header = armorLine(t, b, QLatin1StringView("BEGIN"));
        if (header < 0) {
            from = b + 10;
            continue;
        }
        const qsizetype end = keyBlockEnd(t, header);
        spans.append({b, end, PrivateKey});
        from = end;
    }
}

// ---- Tokens of known formats ----------------------------------------------------------

// Formats from gitleaks' default rule set (config/gitleaks.toml, v8.28), each with the
// prefix that makes it unmistakable; a few are widened to take the whole token, so that
// no tail of a longer variant stays behind.
struct TokenPatterns {
    RE token{QStringLiteral(
        "(?<![A-Za-z0-9_-])(?:"
        "sk-[A-Za-z0-9_-]{20,}+"                                   // OpenAI, Anthropic and the like
        "|(?:sk|rk)_(?:test|live|prod)_[A-Za-z0-9]{10,}+"          // Stripe
        "|gh[pousr]_[A-Za-z0-9]{30,}+|github_pat_\\w{22,}+"        // GitHub
        "|gl(?:pat|dt|rt|ptt|ft|imt|agent|oas|soat|ffct|cbt)-[\\w.-]{20,}+|GR1348941[\\w-]{20,}+" // GitLab
        "|xox[abposre]-[A-Za-z0-9-]{10,}+|xoxe\\.xox[bp]-[A-Za-z0-9-]{10,}+|xapp-\\d-[A-Za-z0-9-]{10,}+" // Slack
        "|(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16}+"        // AWS access key id
        "|AIza[\\w-]{35}+"                                         // Google
        "|ey[A-Za-z0-9_-]{10,}+\\.ey[A-Za-z0-9_/\\\\-]{10,}+\\.[A-Za-z0-9_/\\\\=-]*+" // JWT
        "|npm_[A-Za-z0-9]{36}+|pypi-AgEIcHlwaS5vcmc[\\w-]{50,}+|rubygems_[a-f0-9]{48}+"
        "|hf_[A-Za-z]{34}+|api_org_[A-Za-z]{34}+"                  // Hugging Face
        "|SG\\.[A-Za-z0-9_-]{16,}+\\.[A-Za-z0-9_-]{16,}+"          // SendGrid
        "|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}+|do[opr]_v1_[a-f0-9]{64}+|dapi[a-f0-9]{32}+|SK[0-9a-fA-F]{32}+"
        "|hv[sb]\\.[\\w-]{90,}+|AGE-SECRET-KEY-1[0-9A-Z]{58}+|ops_eyJ[A-Za-z0-9+/]{250,}+"
        "|pplx-[A-Za-z0-9]{48}+|lin_api_[A-Za-z0-9]{40}+|PMAK-[a-fA-F0-9]{24}+-[a-fA-F0-9]{34}+|dp\\.pt\\.[A-Za-z0-9]{43}+"
        "|pul-[a-f0-9]{40}+|gl(?:c|sa)_[A-Za-z0-9+/_]{32,}+|sntry[us]_[A-Za-z0-9+/=_]{40,}+|sq0atp-[\\w-]{22,}+"
        "|pscale_(?:tkn|oauth|pw)_[\\w=.-]{32,}+|ntn_\\d{11}+[A-Za-z0-9]{35}+|fo1_[\\w-]{43}+|HRKU-AA[\\w-]{58}+"
        "|\\d{5,16}+:A[A-Za-z0-9_-]{34}+"                          // Telegram bot
        "|[A-Za-z0-9_~.]{3}\\dQ~[A-Za-z0-9_~.-]{31,}+"             // Azure AD client secret
        ")"), RE::NoPatternOption};
    RE webhook{QStringLiteral("(?:https?://)?hooks\\.slack\\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/_-]{16,}+"),
               RE::CaseInsensitiveOption};
    // An AWS secret access key: 40 characters of base64, told from paths and hashes by
    // mixing cases and digits, and only looked for where AWS, a key id or a secret is named.
    RE awsContext{QStringLiteral("\\baws|(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16}+|secret"), RE::CaseInsensitiveOption};
    RE awsSecret{QStringLiteral("(?<![A-Za-z0-9/+=])[A-Za-z0-9/+]{40}+(?![A-Za-z0-9/+=])")};
    RE bearer{QStringLiteral("\\b(?:bearer|basic|token)\\s++([A-Za-z0-9._~+/=-]{16,}+)"), RE::CaseInsensitiveOption};
};

const TokenPatterns &tokenPatterns()
{
    thread_local const TokenPatterns p;
    return p;
}

bool mixedCaseAndDigits(QStringView v)
{
    return std::any_of(v.begin(), v.end(), [](QChar c) { return c.isUpper(); })
        && std::any_of(v.begin(), v.end(), [](QChar c) { return c.isLower(); })
        && std::any_of(v.begin(), v.end(), [](QChar c) { return c.isDigit(); });
}

// A value that reads like a secret rather than a word: a digit, a sign, or a capital
// inside it ("hunter22", "Tr0ub4dor&3", "CorrectHorse"), not "incorrect" or "expired".
bool looksSecret(QStringView v)
{
    for (qsizetype i = 0; i < v.size(); ++i) {
        const QChar c = v[i];
        if (c.isDigit() || (!c.isLetter() && c != QLatin1Char('-') && c != QLatin1Char('\'')) || (i > 0 && c.isUpper()))
            return true;
    }
    return false;
}

void findTokens(const QString &t, QList<Span> &spans)
{
    const TokenPatterns &p = tokenPatterns();
    rx::forEach(p.webhook, t, [&](const QRegularExpressionMatch &m) {
        spans.append({m.capturedStart(), m.capturedEnd(), Webhook});
    });
    rx::forEach(p.token, t, [&](const QRegularExpressionMatch &m) {
        spans.append({m.capturedStart(), m.capturedEnd(), AccessToken});
    });
    rx::forEach(p.bearer, t, [&](const QRegularExpressionMatch &m) {
        if (looksSecret(m.capturedView(1)))
            spans.append({m.capturedStart(1), m.capturedEnd(1), AccessToken});
    });
    if (rx::contains(p.awsContext, t))
        rx::forEach(p.awsSecret, t, [&](const QRegularExpressionMatch &m) {
            const QStringView v = m.capturedView();
            if (mixedCaseAndDigits(v) && v.count(QLatin1Char('/')) <= 3)
                spans.append({m.capturedStart(), m.capturedEnd(), SecretKey});
        });
}

// ---- Passwords in URLs ----------------------------------------------------------------

bool hostLike(const QString &t, qsizetype i, qsizetype end, bool *strong)
{
    qsizetype j = i;
    bool dot = false;
    while (j < end && (t[j].isLetterOrNumber() || t[j] == QLatin1Char('.') || t[j] == QLatin1Char('-')
                       || t[j] == QLatin1Char('_') || t[j] == QLatin1Char('[') || t[j] == QLatin1Char(']'))) {
        dot = dot || t[j] == QLatin1Char('.');
        ++j;
    }
    if (j == i)
        return false;
    bool port = false;
    if (j < end && t[j] == QLatin1Char(':')) {
        qsizetype k = j + 1;
        while (k < end && t[k].isDigit())
            ++k;
        port = k > j + 1;
        j = k;
    }
    const bool closed = j == end || t[j] == QLatin1Char('/') || t[j] == QLatin1Char('\\') || t[j] == QLatin1Char('?')
        || t[j] == QLatin1Char('#');
    *strong = dot || port || QStringView(t).mid(i, 9).compare(QLatin1StringView("localhost"), Qt::CaseInsensitive) == 0;
    return closed;
}

// scheme://user:password@host: the password is everything after the first ':' of the user
// information up to the '@' before the host, so a password holding '@', '/' or ':' is
// taken whole. When the path holds an '@' too, the host is the one after the last '@'
// that is followed by a name with a dot, a port or "localhost".
void findUrlPasswords(const QString &t, QList<Span> &spans)
{
    for (qsizetype from = 0;;) {
        const qsizetype colon = t.indexOf(QLatin1Char(':'), from);
        if (colon < 0)
            return;
        from = colon + 1;
        // "//" after the scheme, or "\/\/" in escaped JSON.
        qsizetype j = colon + 1;
        int slashes = 0;
        while (j < t.size() && slashes < 2) {
            if (t[j] == QLatin1Char('/'))
                ++slashes;
            else if (t[j] != QLatin1Char('\\'))
                break;
            ++j;
        }
        if (slashes < 2 || colon == 0 || !t[colon - 1].isLetterOrNumber())
            continue;
        // The authority and the rest of the URL: up to white space, a quote or a bracket.
        qsizetype end = j;
        while (end < t.size() && !isSpace(t[end]) && !isQuote(t[end]) && t[end] != QLatin1Char('<')
               && t[end] != QLatin1Char('>') && !(t[end] == QLatin1Char('\\') && end + 1 < t.size() && isQuote(t[end + 1])))
            ++end;
        from = end;
        // A URL at the end of a sentence: the full stop or bracket after it is no part of it.
        while (end > j && QStringLiteral(".,;:!?)]}").contains(t[end - 1]))
            --end;
        qsizetype userEnd = j;
        while (userEnd < end && t[userEnd] != QLatin1Char(':') && t[userEnd] != QLatin1Char('/') && t[userEnd] != QLatin1Char('@')
               && t[userEnd] != QLatin1Char('\\'))
            ++userEnd;
        if (userEnd == end || t[userEnd] != QLatin1Char(':'))
            continue;
        qsizetype at = -1, weakAt = -1;
        for (qsizetype k = userEnd + 1; k < end; ++k) {
            if (t[k] != QLatin1Char('@'))
                continue;
            bool strong = false;
            if (hostLike(t, k + 1, end, &strong)) {
                weakAt = k;
                if (strong)
                    at = k;
            }
        }
        if (at < 0)
            at = weakAt;
        if (at > userEnd + 1)
            spans.append({userEnd + 1, at, UrlPassword});
    }
}

// ---- Headers --------------------------------------------------------------------------

// "Authorization: Bearer …", "cookie: a=b; c=d", "X-Api-Key: …" in any case, bare, in a
// curl -H argument or as JSON ("\"Authorization\":\"Bearer …\"").
void findHeaders(const QString &t, QList<Span> &spans)
{
    static const QLatin1StringView names[] = {
        QLatin1StringView("proxy-authorization"), QLatin1StringView("authorization"), QLatin1StringView("set-cookie"),
        QLatin1StringView("cookie"), QLatin1StringView("x-api-key"), QLatin1StringView("api-key"),
        QLatin1StringView("x-auth-token"), QLatin1StringView("x-access-token"), QLatin1StringView("private-token")};
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char16_t first = t[i].toLower().unicode();
        if (!(first == u'p' || first == u'a' || first == u's' || first == u'c' || first == u'x')
            || (i > 0 && (isWord(t[i - 1]) || t[i - 1] == QLatin1Char('-'))))
            continue;
        const QLatin1StringView *name = nullptr;
        for (const QLatin1StringView &n : names)
            if (startsWithAt(t, i, n)) {
                name = &n;
                break;
            }
        if (!name)
            continue;
        qsizetype j = i + name->size();
        while (j < t.size() && (isQuote(t[j]) || t[j] == QLatin1Char('\\')))
            ++j;
        if (j >= t.size() || t[j] != QLatin1Char(':'))
            continue;
        ++j;
        while (j < t.size() && (t[j] == QLatin1Char(' ') || t[j] == QLatin1Char('\t') || isQuote(t[j]) || t[j] == QLatin1Char('\\')))
            ++j;
        const bool cookie = name->endsWith(QLatin1StringView("cookie"));
        if (cookie) {
            // name=value pairs separated by ';'.
            qsizetype k = j, last = -1;
            for (;;) {
                qsizetype n = k;
                while (n < k + 200 && n < t.size() && (isWord(t[n]) || t[n] == QLatin1Char('-') || t[n] == QLatin1Char('.')))
                    ++n;
                if (n == k || n >= t.size() || t[n] != QLatin1Char('='))
                    break;
                ++n;
                while (n < t.size() && !isSpace(t[n]) && t[n] != QLatin1Char(';') && !isQuote(t[n]) && t[n] != QLatin1Char('\\'))
                    ++n;
                last = n;
                while (n < t.size() && (t[n] == QLatin1Char(';') || t[n] == QLatin1Char(' ')))
                    ++n;
                k = n;
            }
            if (last > j)
                spans.append({j, last, Cookie});
            i = std::max(i, last);
            continue;
        }
        // An optional scheme word, then the credential.
        qsizetype k = j;
        while (k < t.size() && t[k].isLetter() && k - j <= 12)
            ++k;
        if (k > j && k < t.size() && t[k] == QLatin1Char(' '))
            j = k + 1;
        qsizetype e = j;
        while (e < t.size() && !isSpace(t[e]) && !isQuote(t[e]) && t[e] != QLatin1Char('\\') && t[e] != QLatin1Char(','))
            ++e;
        if (e - j >= 3 && t[j] != QLatin1Char('<') && t[j] != QLatin1Char('$') && t[j] != QLatin1Char('{'))
            spans.append({j, e, AccessToken});
        i = std::max(i, e);
    }
}

// ---- Assignments, "… is <value>", command-line flags ----------------------------------

// Names that hold a credential: the keyword anywhere in them ("PGPASSWORD", "DB_PASS",
// "SECRET_KEY_BASE", "x-auth-token"), less the names gitleaks allows because they name
// something else ("public_key", "key_id", "token_url", "csrf_token", "author", …).
bool credentialName(const QString &lowerName, bool *passwordLike)
{
    static const QLatin1StringView keywords[] = {
        QLatin1StringView("pass"), QLatin1StringView("pwd"), QLatin1StringView("secret"), QLatin1StringView("token"),
        QLatin1StringView("key"), QLatin1StringView("credential"), QLatin1StringView("creds"), QLatin1StringView("auth"),
        QLatin1StringView("cookie")};
    static const RE allowed{QStringLiteral(
        "^-*+(?:author|keyboard|monkey|donkey|turkey|keyword|keys|bypass|compass|passe[sd]|passing|passenger|passport|"
        "passive|passthrough|pass_?through)$|public[_.-]?(?:key|token)|(?:primary|foreign|sort|partition|bucket|hot|"
        "idx|natural|schema|sequence|unique|composite)[_.-]?key$|api[_.-]?(?:id|name|version)$|key[_.-]?(?:id|ids|name|names|alias|length|size|"
        "type|code|path|file|pair|ring|press(?:ed)?|board|word|up|down|left|right|vault|store|tab|s)$|"
        "(?:token|key|secret|cred\\w*)[_.-]?(?:file|path|url|uri|endpoint|name|names|length|size|type|id|ttl|expiry|expires)$|"
        "csrf|xsrf|secrets?[_.-]?manager|password[_.-]?(?:reset|policy|length|hash|field|input|strength|confirm\\w*)$|"
        "-(?:stdin|file|env|prompt|command)$|authori[tz]|authent|oauth$|^auth[_.-]?(?:method|mode|type|provider|url|uri)$")};
    bool hit = false;
    for (const QLatin1StringView &k : keywords)
        hit = hit || lowerName.contains(k);
    if (!hit || rx::contains(allowed, lowerName))
        return false;
    *passwordLike = lowerName.contains(QLatin1StringView("pass")) || lowerName.contains(QLatin1StringView("pwd"))
        || lowerName.contains(QLatin1StringView("token")) || lowerName.contains(QLatin1StringView("secret"));
    return true;
}

// Values that stand for a credential without being one: types, placeholders, references
// to the environment or a secret store, and what an earlier finder already replaced.
bool placeholder(QStringView v)
{
    static const RE words{QStringLiteral(
        "^(?:string|str|number|int|integer|bool|boolean|null|none|nil|undefined|required|optional|true|false|yes|no|"
        "empty|hidden|field|value|variable|environment|env|settings?|rotation|reset|expiry|expired|handling|validation|"
        "length|format|changes?|missing|invalid|incorrect|wrong|the|a|an|is|was|for|from|in|of|to|and|or|not|with|when|"
        "stored|protected|needed|set|unset|redacted|changeme|changeit|password|secret|token|test|example|xxx+|\\*++|"
        "\\.++|x++)$"), RE::CaseInsensitiveOption};
    if (v.isEmpty())
        return true;
    const QChar c = v[0];
    if (c == QLatin1Char('$') || c == QLatin1Char('<') || c == QLatin1Char('%') || c == QLatin1Char('[')
        || v.startsWith(QLatin1StringView("{{")) || v.startsWith(QLatin1StringView("process.env"))
        || v.startsWith(QLatin1StringView("os.environ")) || v.startsWith(QLatin1StringView("getenv"))
        || v.startsWith(QLatin1StringView("secrets.")) || v.startsWith(QLatin1StringView("ENV[")))
        return true;
    return rx::contains(words, v.toString());
}

struct Value {
    qsizetype start = -1, end = -1;
    bool quoted = false;
};

// The value at i: quoted (also with escaped quotes, as in escaped JSON) up to its closing
// quote on the same line, or unquoted up to white space, less trailing punctuation.
Value readValue(const QString &t, qsizetype i, bool inQuery)
{
    Value v;
    qsizetype q = i;
    while (q < t.size() && t[q] == QLatin1Char('\\'))
        ++q;
    if (q < t.size() && isQuote(t[q])) {
        const QString close = t.mid(i, q - i + 1);
        const qsizetype start = q + 1;
        // A quoted value ends within 1,000 characters, so an unclosed quote is read once.
        qsizetype e = start;
        const qsizetype limit = std::min(t.size(), start + 1000);
        while (e < limit && t[e] != QLatin1Char('\n') && !QStringView(t).mid(e).startsWith(close))
            ++e;
        if (e < limit && t[e] != QLatin1Char('\n') && e > start) {
            v = {start, e, true};
            return v;
        }
        i = start; // an unclosed quote: read on as unquoted
    }
    qsizetype e = i;
    while (e < t.size() && !isSpace(t[e]) && !(inQuery && (t[e] == QLatin1Char('&') || t[e] == QLatin1Char('#'))))
        ++e;
    while (e > i && QStringLiteral(".,;:!?)]}>\"'`\\").contains(t[e - 1]))
        --e;
    if (e > i)
        v = {i, e, false};
    return v;
}

void findAssignments(const QString &t, QList<Span> &spans)
{
    qsizetype i = 0;
    while (i < t.size()) {
        // A name: letters, digits, '_', '.', '-'.
        if (!(isWord(t[i]) || t[i] == QLatin1Char('-') || t[i] == QLatin1Char('.'))) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < t.size() && (isWord(t[i]) || t[i] == QLatin1Char('-') || t[i] == QLatin1Char('.')))
            ++i;
        qsizetype nameEnd = i;
        while (nameEnd > start && t[nameEnd - 1] == QLatin1Char('.'))
            --nameEnd;
        // The shortest keyword has three letters; a longer name is no key name.
        if (nameEnd - start < 3 || nameEnd - start > 80)
            continue;
        const QString name = t.mid(start, nameEnd - start).toLower();
        bool passwordLike = false;
        if (!credentialName(name, &passwordLike))
            continue;
        const bool flag = name.startsWith(QLatin1Char('-'));
        const bool inQuery = start > 0 && (t[start - 1] == QLatin1Char('?') || t[start - 1] == QLatin1Char('&'));

        // What joins the name to its value: an operator, "is"/"was", or only a space.
        qsizetype j = nameEnd;
        while (j < t.size() && (isQuote(t[j]) || t[j] == QLatin1Char('\\')) && j - nameEnd < 4)
            ++j;
        while (j < t.size() && (t[j] == QLatin1Char(' ') || t[j] == QLatin1Char('\t')))
            ++j;
        enum { None, Assign, Colon, Is, Space } op = None;
        static const QLatin1StringView assigns[] = {QLatin1StringView(":="), QLatin1StringView("=>"), QLatin1StringView("?="),
                                                    QLatin1StringView("||="), QLatin1StringView("=")};
        for (const QLatin1StringView &a : assigns)
            if (op == None && startsWithAt(t, j, a)) {
                op = Assign;
                j += a.size();
            }
        if (op == None && j < t.size() && t[j] == QLatin1Char(':') && !(j + 1 < t.size() && t[j + 1] == QLatin1Char('/'))) {
            op = Colon;
            ++j;
        }
        if (op == None && passwordLike && !flag) {
            // "the staging password is …", "the token for the bot was …": a few words may
            // come between the keyword and the verb.
            qsizetype k = j;
            for (int words = 0; words <= 4 && k < t.size(); ++words) {
                qsizetype w = k;
                while (w < t.size() && t[w].isLetter())
                    ++w;
                const QStringView word = QStringView(t).mid(k, w - k);
                if (word.isEmpty())
                    break;
                if (word.compare(QLatin1StringView("is"), Qt::CaseInsensitive) == 0
                    || word.compare(QLatin1StringView("was"), Qt::CaseInsensitive) == 0) {
                    if (w < t.size() && t[w] == QLatin1Char(' ')) {
                        op = Is;
                        j = w;
                    }
                    break;
                }
                if (w >= t.size() || t[w] != QLatin1Char(' '))
                    break;
                k = w + 1;
            }
        }
        if (op == None && j > nameEnd && (passwordLike || flag))
            op = Space;
        if (op == None)
            continue;
        while (j < t.size() && (t[j] == QLatin1Char(' ') || t[j] == QLatin1Char('\t')))
            ++j;
        if (op == Is && startsWithAt(t, j, QLatin1StringView("still ")))
            j += 6;
        const Value v = readValue(t, j, inQuery);
        if (v.start < 0)
            continue;
        // Whatever the value is, its text is not read again as names.
        i = std::max(i, v.end);
        const QStringView value = QStringView(t).mid(v.start, v.end - v.start);
        if (placeholder(value) || (flag && value.startsWith(QLatin1Char('-'))))
            continue;
        const bool digitAndLetter = std::any_of(value.begin(), value.end(), [](QChar c) { return c.isDigit(); })
            && std::any_of(value.begin(), value.end(), [](QChar c) { return c.isLetter(); });
        bool secret = false;
        switch (op) {
        case Assign:
            secret = value.size() >= 3;
            break;
        case Colon:
            // "password: correcthorsebattery" is a passphrase; "token: expired" is prose.
            secret = value.size() >= 3
                && (v.quoted || looksSecret(value) || (value.size() >= 6 && (name.contains(QLatin1StringView("pass")) || name.contains(QLatin1StringView("pwd")))));
            break;
        case Is:
            secret = value.size() >= 3 && (v.quoted || looksSecret(value));
            break;
        case Space:
            secret = value.size() >= 6 && (v.quoted || (flag ? looksSecret(value) : digitAndLetter));
            break;
        case None:
            break;
        }
        if (!secret)
            continue;
        spans.append({v.start, v.end, passwordLike && !name.contains(QLatin1StringView("token")) ? Password : SecretKey});
        i = std::max(i, v.end);
    }
}

// Credentials given to a command: "curl -u admin:…", "mysql -p…", "sshpass -p …",
// "redis-cli -a …", "docker login -p …". Read line by line, since a flag means a
// credential only for the command on its line.
void findCommandFlags(const QString &t, QList<Span> &spans)
{
    qsizetype lineStart = 0;
    while (lineStart < t.size()) {
        qsizetype lineEnd = t.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = t.size();
        const QStringView line = QStringView(t).mid(lineStart, lineEnd - lineStart);
        const auto has = [&](const char *w) { return line.contains(QLatin1StringView(w), Qt::CaseInsensitive); };
        const bool http = has("curl") || has("wget") || has("http");
        const bool mysql = has("mysql") || has("mariadb");
        const bool dashP = has("sshpass") || has(" login");
        const bool dashA = has("redis-cli");
        for (qsizetype i = lineStart; i < lineEnd; ++i) {
            if (t[i] != QLatin1Char('-') || (i > lineStart && !isSpace(t[i - 1]) && !isQuote(t[i - 1])))
                continue;
            // "-p…" is a short flag with what follows attached; "--password" a long one.
            qsizetype f = i + 1;
            if (f < lineEnd && t[f] == QLatin1Char('-'))
                while (f < lineEnd && (t[f].isLetter() || t[f] == QLatin1Char('-')))
                    ++f;
            else if (f < lineEnd && t[f].isLetter())
                ++f;
            else
                continue;
            const QStringView flagName = QStringView(t).mid(i, f - i);
            const auto is = [&](const char *n) { return flagName == QLatin1StringView(n); };
            qsizetype v = f;
            bool attached = v < lineEnd && !isSpace(t[v]) && t[v] != QLatin1Char('=');
            if (v < lineEnd && t[v] == QLatin1Char('='))
                ++v;
            while (v < lineEnd && (t[v] == QLatin1Char(' ') || t[v] == QLatin1Char('\t')))
                ++v;
            if (http && (is("-u") || is("--user") || is("--proxy-user") || is("-U"))) {
                // "-u user:password": the password after the first ':'.
                const Value val = readValue(t, v, false);
                if (val.start < 0)
                    continue;
                const qsizetype colon = QStringView(t).mid(val.start, val.end - val.start).indexOf(QLatin1Char(':')) + val.start;
                if (colon > val.start && colon + 1 < val.end && !placeholder(QStringView(t).mid(colon + 1, val.end - colon - 1)))
                    spans.append({colon + 1, val.end, Password});
            } else if ((mysql && flagName == QLatin1StringView("-p") && attached) || (dashP && is("-p") && !attached)
                       || (dashA && is("-a") && !attached)) {
                const Value val = readValue(t, v, false);
                if (val.start >= 0 && !placeholder(QStringView(t).mid(val.start, val.end - val.start)))
                    spans.append({val.start, val.end, Password});
            }
            i = f;
        }
        lineStart = lineEnd + 1;
    }
}

} // namespace

Redaction Redactor::redact(const QString &text)
{
    QList<Span> spans;
    findPrivateKeys(text, spans);
    findTokens(text, spans);
    findUrlPasswords(text, spans);
    findHeaders(text, spans);
    findCommandFlags(text, spans);
    findAssignments(text, spans);

    Redaction r;
    if (spans.isEmpty()) {
        r.text = text;
        return r;
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    // The kinds in the order they appear; overlapping finds become one replacement.
    const QString mark = QStringLiteral("[redacted]");
    qsizetype last = 0;
    for (qsizetype k = 0; k < spans.size();) {
        qsizetype start = spans[k].start, end = spans[k].end;
        for (; k < spans.size() && spans[k].start <= end; ++k) {
            end = std::max(end, spans[k].end);
            const QString kind = QLatin1StringView(kindNames[spans[k].kind]);
            if (!r.kinds.contains(kind))
                r.kinds << kind;
        }
        start = std::max(start, last);
        r.text += QStringView(text).mid(last, start - last);
        r.text += mark;
        last = end;
    }
    r.text += QStringView(text).mid(last);
    return r;
}

} // namespace tessaline
