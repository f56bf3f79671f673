// A small private-profile (ini) file layer: case-insensitive section and key
// names, and everything the program does not touch (other keys, sections,
// comments, blank lines) kept as it was when the file is written back.
#pragma once

#include <string>
#include <vector>

class ProfileFile {
  public:
    // Reads path; a missing or unreadable file gives an empty profile (false).
    bool Load(const std::string& path);
    // Writes the profile to path, creating missing parent directories: through a
    // link to its target, keeping the file's mode, by a temporary file renamed over
    // it (a failed write keeps the old file), or in place where the directory takes
    // no new file. False with the reason in *error.
    bool Save(const std::string& path, std::string* error = nullptr) const;

    bool Has(const std::string& section, const std::string& key) const;
    // Key's text with surrounding blanks (and one pair of quotes) removed, or def.
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    // Missing key: def. Present: leading decimal number (optional sign); no
    // digits gives 0.
    int GetInt(const std::string& section, const std::string& key, int def) const;

    // Replaces the key's value in place or appends it (and the section).
    void SetString(const std::string& section, const std::string& key, const std::string& value);
    void Remove(const std::string& section, const std::string& key);

    const std::vector<std::string>& Lines() const { return lines_; }

  private:
    // Index of the section header line, or -1.
    int FindSection(const std::string& section) const;
    // Index of the key's line inside the section starting at sectionLine, or -1.
    int FindKey(int sectionLine, const std::string& key) const;
    int SectionEnd(int sectionLine) const;

    std::vector<std::string> lines_;
};

// The same operations on a file, with the Windows profile-function semantics:
// every call reads (and a write rewrites) the file.
int GetProfileInt(const std::string& section, const std::string& key, int def,
                  const std::string& file);
std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& def, const std::string& file);
bool WriteProfileString(const std::string& section, const std::string& key,
                        const std::string& value, const std::string& file);
