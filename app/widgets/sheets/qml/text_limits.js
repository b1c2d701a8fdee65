.pragma library
// Character (code point) counts of texts: a surrogate pair is one character and never cut.

function isHigh(c) { return c >= 0xD800 && c <= 0xDBFF; }
function isLow(c) { return c >= 0xDC00 && c <= 0xDFFF; }

function codePointCount(text) {
    var n = 0;
    for (var i = 0; i < text.length; ++i) {
        if (isHigh(text.charCodeAt(i)) && i + 1 < text.length && isLow(text.charCodeAt(i + 1))) ++i;
        ++n;
    }
    return n;
}

// The longest start of `text` with at most `max` characters.
function limit(text, max) {
    var n = 0;
    for (var i = 0; i < text.length; ++n) {
        if (n === max) return text.substring(0, i);
        var pair = isHigh(text.charCodeAt(i)) && i + 1 < text.length && isLow(text.charCodeAt(i + 1));
        i += pair ? 2 : 1;
    }
    return text;
}
