#!/usr/bin/env python3
"""Turns the app's message catalogs (app/l10n/intl/messages_*) into C++ tables and accessors.

Usage: l10n_catalogs.py OUT_DIR messages_en messages_ja messages_ru messages_zh_CN

Writes OUT_DIR/catalogs.cpp (the ordered tables and the numbered argument messages of every
locale) and OUT_DIR/app_localizations.h/.cpp (the accessor object). Fails, naming the line, when a
catalog lacks or adds a key, breaks the key order, numbers or sizes an argument message differently
from English, names a placeholder out of range, gives a plural form a category its language does
not have, or when an English text that is not marked as listed differs from the key's own words.
"""
import json
import re
import sys

# CLDR cardinal categories of the catalogs' languages (checked against ICU by the package's tests).
CATEGORIES = {
    'en': ['one', 'other'],
    'ja': ['other'],
    'ru': ['one', 'few', 'many', 'other'],
    'zh_CN': ['other'],
}
ALL_CATEGORIES = ['zero', 'one', 'two', 'few', 'many', 'other']
KINDS = {'count', 'integer', 'text', 'value'}
# Words the English key rule writes in these letter cases.
SPECIAL_WORDS = ['DNS', 'GeoIP', 'ICMP', 'IP', 'IPs', 'LAN', 'SOCKS', 'SSID', 'SSIDs', 'TCP', 'TProxy',
                 'TUN', 'UDP', 'URL']

LINE = re.compile(r'^([A-Za-z][A-Za-z0-9]*)((?: [a-z]+)*?)(?: m(\d+)\(([a-z0-9,]+)\))?(?: ([a-z]+)@(\d))? = (".*")$')
PLACEHOLDER = re.compile(r'\{(\d+)(/60)?\}')


class Error(Exception):
    pass


def words_text(key):
    words = re.findall(r'[A-Z]+(?![a-z])|[A-Z]?[a-z0-9]+|[A-Z]', key)
    out = []
    for w in words:
        hit = [s for s in SPECIAL_WORDS if s.lower() == w.lower()]
        out.append(hit[0] if hit else w.lower())
    text = ' '.join(out)
    if out and out[0] not in SPECIAL_WORDS:
        text = text[0].upper() + text[1:]
    return text


def parse(path, locale):
    entries = {}  # key -> dict
    order = []
    for no, raw in enumerate(open(path, encoding='utf-8').read().split('\n'), 1):
        if not raw.strip() or raw.startswith('#'):
            continue
        where = '%s:%d' % (path, no)
        m = LINE.match(raw)
        if not m:
            raise Error('%s: not a catalog line: %r' % (where, raw[:80]))
        key, flags, num, sig, cat, sel, text = m.groups()
        flags = flags.split()
        for f in flags:
            if f not in ('listed', 'unused'):
                raise Error('%s: unknown flag %r' % (where, f))
        try:
            text = json.loads(text)
        except ValueError as e:
            raise Error('%s: bad text: %s' % (where, e))
        if not isinstance(text, str):
            raise Error('%s: the text must be a quoted string' % where)
        e = entries.get(key)
        if e is None:
            if order and key <= order[-1]:
                raise Error('%s: key %s is out of order (after %s)' % (where, key, order[-1]))
            e = entries[key] = dict(key=key, flags=flags, num=None, sig=None, forms={}, selector=None,
                                    text=None, where=where)
            order.append(key)
        elif cat is None or e['num'] is None:
            raise Error('%s: key %s given twice' % (where, key))
        if num is None:
            if cat is not None:
                raise Error('%s: a plural form needs a numbered argument message' % where)
            e['text'] = text
            continue
        e['num'] = int(num)
        if e['sig'] is not None and e['sig'] != sig:
            raise Error('%s: %s changes its parameters between forms' % (where, key))
        e['sig'] = sig
        if cat is None:
            if e['forms']:
                raise Error('%s: %s mixes a plain template with plural forms' % (where, key))
            e['text'] = text
            continue
        if cat not in ALL_CATEGORIES:
            raise Error('%s: %r is not a plural category' % (where, cat))
        if cat not in CATEGORIES[locale]:
            raise Error('%s: %s has no plural category %r' % (where, locale, cat))
        if e['selector'] is not None and e['selector'] != int(sel):
            raise Error('%s: %s selects its form by two arguments' % (where, key))
        if cat in e['forms']:
            raise Error('%s: %s gives the %s form twice' % (where, key, cat))
        e['selector'] = int(sel)
        e['forms'][cat] = text
    for e in entries.values():
        if e['num'] is not None:
            if e['sig'].isdigit():
                e['arity'] = int(e['sig'])
                e['kinds'] = None
            else:
                e['kinds'] = e['sig'].split(',')
                e['arity'] = len(e['kinds'])
                bad = [k for k in e['kinds'] if k not in KINDS]
                if bad:
                    raise Error('%s: unknown parameter kind %s' % (e['where'], bad[0]))
            if not 1 <= e['arity'] <= 3:
                raise Error('%s: %s takes %d arguments' % (e['where'], e['key'], e['arity']))
            if e['forms'] and 'other' not in e['forms']:
                raise Error('%s: plural message %s has no other form' % (e['where'], e['key']))
            if e['selector'] is not None and not 1 <= e['selector'] <= e['arity']:
                raise Error('%s: %s selects by argument %d of %d' % (e['where'], e['key'], e['selector'],
                                                                    e['arity']))
            for t in ([e['text']] if e['text'] is not None else list(e['forms'].values())):
                check_template(e, t)
        else:
            if PLACEHOLDER.search(e['text']) or '{' in e['text'] or '}' in e['text']:
                raise Error('%s: plain message %s holds a brace' % (e['where'], e['key']))
        for t in ([e['text']] if e['text'] is not None else list(e['forms'].values())):
            if any(c in t for c in '\x00\x01\x02'):
                raise Error('%s: %s holds a control character' % (e['where'], e['key']))
    return order, entries


def check_template(e, text):
    rest = PLACEHOLDER.sub('', text)
    if '{' in rest or '}' in rest:
        raise Error('%s: %s holds a lone brace' % (e['where'], e['key']))
    for m in PLACEHOLDER.finditer(text):
        n = int(m.group(1))
        if not 1 <= n <= e['arity']:
            raise Error('%s: %s names {%d} but takes %d arguments' % (e['where'], e['key'], n, e['arity']))


def check_against_english(locale, order, entries, en_order, en):
    missing = [k for k in en_order if k not in entries]
    extra = [k for k in order if k not in en]
    if missing:
        raise Error('%s lacks the key %s' % (locale, missing[0]))
    if extra:
        raise Error('%s adds the key %s' % (locale, extra[0]))
    for k in en_order:
        a, b = en[k], entries[k]
        if (a['num'] is None) != (b['num'] is None):
            raise Error('%s: %s is %s in English' % (b['where'], k, 'plain' if a['num'] is None else 'an argument message'))
        if a['num'] is not None:
            if a['num'] != b['num']:
                raise Error('%s: %s is m%d in English, not m%d' % (b['where'], k, a['num'], b['num']))
            if a['arity'] != b['arity']:
                raise Error('%s: %s takes %d arguments in English, not %d' % (b['where'], k, a['arity'], b['arity']))
        if b['flags']:
            raise Error('%s: flags belong to the English catalog only' % b['where'])


def check_english(order, en):
    nums = sorted(e['num'] for e in en.values() if e['num'] is not None)
    if nums != list(range(len(nums))):
        raise Error('English argument messages are not numbered m0 to m%d without gaps' % (len(nums) - 1))
    for e in en.values():
        if e['num'] is not None and e['kinds'] is None:
            raise Error('%s: English argument messages name their parameter kinds' % e['where'])
        if e['num'] is None and 'listed' not in e['flags'] and e['text'] != words_text(e['key']):
            raise Error('%s: %s reads %r, not %r; mark it listed' % (e['where'], e['key'], e['text'], words_text(e['key'])))
        if e['num'] is not None and e['forms']:
            if e['kinds'][e['selector'] - 1] != 'count':
                raise Error('%s: %s selects its form by a parameter that is not a count' % (e['where'], e['key']))


def cstr(s):
    """A C++ narrow literal of the UTF-8 bytes (placeholders already encoded)."""
    out = []
    for b in s.encode('utf-8'):
        if b == 0x22:
            out.append('\\"')
        elif b == 0x5c:
            out.append('\\\\')
        elif 0x20 <= b < 0x7f and b != 0x3f:  # '?' stays out of trigraph reach
            out.append(chr(b))
        else:
            out.append('\\%03o' % b)
    return '"' + ''.join(out) + '"'


def encode(t):
    # A placeholder becomes \x01 and its argument digit (\x02 for the whole minutes of seconds), so
    # that composing never reads braces again.
    return PLACEHOLDER.sub(lambda m: ('\x02' if m.group(2) else '\x01') + m.group(1), t)


def ident(locale):
    return locale.replace('_', '')


def gen_catalogs(out, locales, en_order):
    w = []
    w.append('// Generated from app/l10n/intl by scripts/gen/l10n_catalogs.py; do not edit.')
    w.append('#include "app/l10n/catalog.h"\n')
    w.append('namespace app::l10n::intl {\n')
    w.append('const std::string_view kKeys[kKeyCount] = {')
    for k in en_order:
        w.append('    %s,' % cstr(k))
    w.append('};\n')
    for locale, (order, entries) in locales.items():
        ns = ident(locale)
        w.append('namespace %s {\nnamespace {' % ns)
        args = sorted((e for e in entries.values() if e['num'] is not None), key=lambda e: e['num'])
        for e in args:
            forms = []
            if e['forms']:
                for c in ALL_CATEGORIES:
                    t = e['forms'].get(c)
                    forms.append('{%s, %d}' % (cstr(encode(t)), len(encode(t).encode())) if t is not None else '{nullptr, 0}')
                sel = e['selector']
            else:
                forms = ['{nullptr, 0}'] * 5 + ['{%s, %d}' % (cstr(encode(e['text'])), len(encode(e['text']).encode()))]
                sel = 0
            w.append('constexpr ArgMessage kM%d{%d, %d, {%s}};' % (e['num'], e['arity'], sel, ', '.join(forms)))
        w.append('}  // namespace\n')
        for e in args:
            w.append('std::string m%d(std::span<const Arg> a) { return compose(kM%d, a); }' % (e['num'], e['num']))
        w.append('\nnamespace {\nconstexpr ArgFn kFns[] = {%s};' % ', '.join('m%d' % e['num'] for e in args))
        w.append('constexpr Entry kEntries[kKeyCount] = {')
        for k in en_order:
            e = entries[k]
            if e['num'] is None:
                w.append('    {%s, %d, -1},' % (cstr(e['text']), len(e['text'].encode())))
            else:
                w.append('    {nullptr, 0, %d},' % e['num'])
        w.append('};\n}  // namespace')
        w.append('const Catalog kCatalog{%s, kEntries, kFns};' % cstr(locale))
        w.append('}  // namespace %s\n' % ns)
    w.append('}  // namespace app::l10n::intl')
    open(out + '/catalogs.cpp', 'w', encoding='utf-8').write('\n'.join(w) + '\n')


# Keys that are C++ keywords get a trailing underscore as C++ names; QML sees the key itself.
CPP_KEYWORDS = {'auto', 'delete', 'default', 'new', 'export', 'switch', 'case', 'class', 'private', 'public',
                'signals', 'slots', 'emit', 'do', 'for', 'if', 'else', 'while', 'return', 'this', 'true',
                'false', 'template', 'typename', 'union', 'struct', 'enum', 'operator', 'try', 'catch',
                'throw', 'and', 'or', 'not', 'xor', 'register', 'static', 'const', 'inline', 'virtual'}


def cpp(key):
    return key + '_' if key in CPP_KEYWORDS else key


CPP_PARAM = {'count': 'double', 'integer': 'long long', 'text': 'std::string_view', 'value': 'const Arg&'}
QML_PARAM = {'count': 'double', 'integer': 'long long', 'text': 'const QString&', 'value': 'const QVariant&'}


def gen_accessors(out, en_order, en):
    index = {k: i for i, k in enumerate(en_order)}
    acc = [en[k] for k in en_order if 'unused' not in en[k]['flags']]
    plain = [e for e in acc if e['num'] is None]
    argacc = [e for e in acc if e['num'] is not None]
    h = ['// Generated from app/l10n/intl by scripts/gen/l10n_catalogs.py; do not edit.',
         '#pragma once\n',
         '// Every text of the app. Plain texts are properties, texts with arguments methods; in QML the',
         '// methods are function-valued properties, so that a binding that calls one follows `load` too.',
         '#include <QJSEngine>', '#include <QJSValue>', '#include <QObject>', '#include <QPointer>', '#include <QString>', '#include <QVariant>',
         '#include <memory>', '#include <string>', '#include <string_view>\n',
         '#include "app/l10n/arg.h"', '#include "app/l10n/locale.h"\n',
         'namespace app::l10n {\n',
         'class AppLocalizations : public QObject {',
         '    Q_OBJECT']
    for e in plain:
        h.append('    Q_PROPERTY(QString %s READ q_%s NOTIFY changed)' % (e['key'], e['key']))
    for e in argacc:
        h.append('    Q_PROPERTY(QJSValue %s READ q_%s NOTIFY changed)' % (e['key'], e['key']))
    h += ['',
          '  public:',
          '    static constexpr std::size_t kPlainAccessors = %d;' % len(plain),
          '    static constexpr std::size_t kArgumentAccessors = %d;' % len(argacc),
          '    static constexpr std::size_t kPluralAccessors = %d;' % sum(1 for e in argacc if e['forms']),
          '',
          '    AppLocalizations();',
          '    ~AppLocalizations() override;',
          '',
          '    // Registers the locale\'s table (when it has one), makes its canonical name current, and gives',
          '    // a new instance that becomes the current one. Never fails.',
          '    static std::shared_ptr<AppLocalizations> load(const Locale& locale);',
          '    // The instance of the latest load, or nothing before the first.',
          '    static std::shared_ptr<AppLocalizations> current();',
          '',
          '    // For QML: an argument accessor by name with its arguments in order.',
          '    Q_INVOKABLE QString call(int accessor, const QVariantList& arguments) const;',
          '']
    for e in plain:
        h.append('    std::string %s() const;' % cpp(e['key']))
    for e in argacc:
        params = ', '.join('%s p%d' % (CPP_PARAM[k], i + 1) for i, k in enumerate(e['kinds']))
        h.append('    std::string %s(%s) const;' % (cpp(e['key']), params))
    h += ['', '  signals:', '    // Every load: all texts may have changed.', '    void changed();', '',
          '  private:']
    for e in plain:
        h.append('    QString q_%s() const;' % e['key'])
    for e in argacc:
        h.append('    QJSValue q_%s() const;' % e['key'])
    h += ['    QJSValue function(int accessor, int arity) const;',
          '    // The function factory of the engine that made it (a view has one engine; tests may have more).',
          '    mutable QJSValue functions_;',
          '    mutable QPointer<QJSEngine> functionsEngine_;',
          '};', '',
          '// The one instance for code outside the views: made on first use, it never changes and answers',
          '// in the latest loaded locale (in English before the first load).',
          'AppLocalizations& currentAppLocalizations();', '',
          '// Makes currentAppLocalizations the QML singleton AppLocalizations of "ZelkVarnel.L10n" 1.0.',
          'void registerQmlSingleton();', '',
          '}  // namespace app::l10n']
    open(out + '/app_localizations.h', 'w', encoding='utf-8').write('\n'.join(h) + '\n')

    c = ['// Generated from app/l10n/intl by scripts/gen/l10n_catalogs.py; do not edit.',
         '#include "app_localizations.h"\n',
         '#include "app/l10n/catalog.h"',
         '#include "app/l10n/lookup.h"\n',
         'namespace app::l10n {\n',
         'namespace {',
         'QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }',
         '}  // namespace\n']
    for e in plain:
        c.append('std::string AppLocalizations::%s() const { return lookupMessage(%d, %s, {}); }'
                 % (cpp(e['key']), index[e['key']], cstr(e['text'])))
        c.append('QString AppLocalizations::q_%s() const { return q(%s()); }' % (e['key'], cpp(e['key'])))
    for n, e in enumerate(argacc):
        params = ', '.join('%s p%d' % (CPP_PARAM[k], i + 1) for i, k in enumerate(e['kinds']))
        argl = ', '.join('Arg(p%d)' % (i + 1) for i in range(e['arity']))
        c.append('std::string AppLocalizations::%s(%s) const {' % (cpp(e['key']), params))
        c.append('    const Arg args[] = {%s};' % argl)
        if e['forms']:
            one = e['forms'].get('one')
            c.append('    return lookupPlural(args[%d], %d, args, %s, compose(%s, args));'
                     % (e['selector'] - 1, index[e['key']],
                        ('std::optional<std::string>(compose(%s, args))' % cstr(encode(one))) if one is not None else 'std::nullopt',
                        cstr(encode(e['forms']['other']))))
        else:
            c.append('    return lookupMessage(%d, compose(%s, args), args);' % (index[e['key']], cstr(encode(e['text']))))
        c.append('}')
        c.append('QJSValue AppLocalizations::q_%s() const { return function(%d, %d); }' % (e['key'], n, e['arity']))
    c.append('\nQString AppLocalizations::call(int accessor, const QVariantList& a) const {')
    c.append('    auto text = [&](int i) { return i < a.size() ? a[i].toString().toStdString() : std::string(); };')
    c.append('    auto number = [&](int i) { return i < a.size() ? a[i].toDouble() : 0.0; };')
    c.append('    auto integer = [&](int i) { return i < a.size() ? a[i].toLongLong() : 0LL; };')
    c.append('    auto value = [&](int i) { return i < a.size() ? argOf(a[i]) : Arg(std::string_view()); };')
    c.append('    switch (accessor) {')
    conv = {'count': 'number', 'integer': 'integer', 'text': 'text', 'value': 'value'}
    for n, e in enumerate(argacc):
        c.append('        case %d: return q(%s(%s));' % (n, cpp(e['key']), ', '.join('%s(%d)' % (conv[k], i) for i, k in enumerate(e['kinds']))))
    c.append('        default: return {};')
    c.append('    }\n}\n')
    c.append('}  // namespace app::l10n')
    open(out + '/app_localizations.cpp', 'w', encoding='utf-8').write('\n'.join(c) + '\n')


def main(argv):
    out = argv[1]
    paths = argv[2:]
    names = ['en', 'ja', 'ru', 'zh_CN']
    if len(paths) != 4:
        raise Error('expected the four catalogs %s' % names)
    locales = {}
    for name, path in zip(names, paths):
        locales[name] = parse(path, name)
    en_order, en = locales['en']
    check_english(en_order, en)
    for name in names[1:]:
        check_against_english(name, *locales[name], en_order, en)
    gen_catalogs(out, locales, en_order)
    gen_accessors(out, en_order, en)
    # The counts the package's header states.
    with open(out + '/catalog_counts.h', 'w') as f:
        f.write('// Generated; do not edit.\n#pragma once\n#include <cstddef>\n'
                'namespace app::l10n::intl {\ninline constexpr std::size_t kKeyCount = %d;\n'
                'inline constexpr std::size_t kArgumentMessages = %d;\n}\n'
                % (len(en_order), sum(1 for e in en.values() if e['num'] is not None)))


if __name__ == '__main__':
    try:
        main(sys.argv)
    except Error as e:
        sys.stderr.write('l10n_catalogs: %s\n' % e)
        sys.exit(1)
