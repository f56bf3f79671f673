/*
 * Keeps an ini file as its raw text lines and answers every lookup by scanning those lines, so an
 * edit changes, inserts or erases one line and every other line is written back as read.
 * FindSection finds the first header whose name matches ignoring case, SectionEnd finds the next
 * header, and FindKey finds the first key line between the two; Has, GetString, GetInt, SetString
 * and Remove are built on these three. Load has to run before lookups mean anything, and Save
 * joins the lines with '\n'. The free functions load the file on each call, and the writer also
 * saves it.
 */
#include "ProfileFile.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "filewrite.h"

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Blank lines count as comments, which also lets KeyValue read t[0] only on non-empty text.
bool IsComment(const std::string& trimmed) {
    return trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#';
}

// "[name]" -> name; false for any other line.
bool SectionName(const std::string& line, std::string* name) {
    std::string t = Trim(line);
    // A lone "[" is too short to be a header.
    if (t.size() < 2 || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
}

// "key = value" -> key, value; false for lines without '='.
bool KeyValue(const std::string& line, std::string* key, std::string* value) {
    std::string t = Trim(line);
    // A header is never read as a key, even when it holds an '='.
    if (IsComment(t) || t[0] == '[') return false;
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    if (value) *value = Trim(t.substr(eq + 1));
    return true;
}

}  // namespace

bool ProfileFile::Load(const std::string& path) {
    // The old lines are dropped even when the open fails, so a missing file leaves an empty
    // profile.
    lines_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Removes the CR of CRLF files; Save writes the lines back with LF only.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
    }
    return true;
}

bool ProfileFile::Save(const std::string& path, std::string* error) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    // The error code from creating directories is not checked here; only the write's result
    // decides the return value.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    std::string text;
    for (const auto& line : lines_) text += line + '\n';
    // A settings file is cheap to lose: where no file can be made beside it, rewrite it in place.
    platform::FileWriteOptions options;
    options.inPlaceFallback = true;
    const platform::FileWriteResult written =
        platform::WriteWholeFile(path, text.data(), text.size(), options);
    if (!written.ok() && error) *error = written.message;
    return written.ok();
}

int ProfileFile::FindSection(const std::string& section) const {
    std::string name;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // The first matching header wins; a later section with the same name is never read or
        // changed.
        if (SectionName(lines_[i], &name) && EqualNoCase(name, section)) return static_cast<int>(i);
    }
    return -1;
}

int ProfileFile::SectionEnd(int sectionLine) const {
    std::string name;
    size_t i = static_cast<size_t>(sectionLine) + 1;
    while (i < lines_.size() && !SectionName(lines_[i], &name)) ++i;
    return static_cast<int>(i);
}

int ProfileFile::FindKey(int sectionLine, const std::string& key) const {
    int end = SectionEnd(sectionLine);
    std::string k;
    for (int i = sectionLine + 1; i < end; ++i) {
        if (KeyValue(lines_[i], &k, nullptr) && EqualNoCase(k, key)) return i;
    }
    return -1;
}

bool ProfileFile::Has(const std::string& section, const std::string& key) const {
    int s = FindSection(section);
    return s >= 0 && FindKey(s, key) >= 0;
}

std::string ProfileFile::GetString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
    int s = FindSection(section);
    if (s < 0) return def;
    int k = FindKey(s, key);
    if (k < 0) return def;
    std::string name, value;
    KeyValue(lines_[k], &name, &value);
    // Quotes are stripped only when the same quote opens and closes: "'x'" gives x, while "'x\""
    // stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

int ProfileFile::GetInt(const std::string& section, const std::string& key, int def) const {
    // Checked first so that a key present with an empty or non-numeric value gives 0, not def.
    if (!Has(section, key)) return def;
    std::string v = GetString(section, key, "");
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    long long n = 0;
    // Digit reading stops at the first non-digit: "12abc" gives 12.
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;  // saturate instead of overflowing
    }
    if (negative) n = -n;
    // Goes through uint32_t, so on two's-complement targets "-1" and "4294967295" both give -1,
    // and "3000000000" gives -1294967296.
    return static_cast<int>(static_cast<uint32_t>(n));
}

void ProfileFile::SetString(const std::string& section, const std::string& key,
                            const std::string& value) {
    int s = FindSection(section);
    if (s < 0) {
        // A new section goes at the end of the file, after one blank line unless the last line is
        // already blank.
        if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.push_back("");
        lines_.push_back("[" + section + "]");
        lines_.push_back(key + "=" + value);
        return;
    }
    int k = FindKey(s, key);
    if (k >= 0) {
        // Keep the key's spelling as the user wrote it.
        std::string name;
        KeyValue(lines_[k], &name, nullptr);
        // The line is rewritten as "name=value" with no spaces around '='.
        lines_[k] = name + "=" + value;
        return;
    }
    // Append after the section's last non-blank line, so blank separators stay.
    int end = SectionEnd(s);
    int at = end;
    while (at - 1 > s && Trim(lines_[at - 1]).empty()) --at;
    lines_.insert(lines_.begin() + at, key + "=" + value);
}

void ProfileFile::Remove(const std::string& section, const std::string& key) {
    int s = FindSection(section);
    if (s < 0) return;
    int k = FindKey(s, key);
    // Only the first matching line is erased; the section header stays even when it ends up empty.
    if (k >= 0) lines_.erase(lines_.begin() + k);
}

int GetProfileInt(const std::string& section, const std::string& key, int def,
                  const std::string& file) {
    ProfileFile p;
    // Load's result is not checked: a missing file simply gives def.
    p.Load(file);
    return p.GetInt(section, key, def);
}

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& def, const std::string& file) {
    ProfileFile p;
    p.Load(file);
    return p.GetString(section, key, def);
}

bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& file) {
    ProfileFile p;
    p.Load(file);
    p.SetString(section, key, value);
    // Creates the file and the section when they do not exist yet.
    return p.Save(file);
}
