// Readers of key=value text files.
//
// ConfigFile reads a file line by line (the line end, LF, CR LF or CR, is found
// from the first line) and hands each usable pair to HandleKeyValue until that
// answers true. The default grammar: "%%" starts a comment; LF, TAB and CR are
// dropped anywhere; the key (before the first '=') is lower-cased with its
// spaces removed; the value (after it) loses its outer spaces, and "true" or
// "false" in any case becomes that lower-case word; an empty value is skipped.
//
// Failures throw CVDException: code 1 when the file cannot be opened, code 2
// when reading fails (also for a line longer than kMaxLineBytes), code 3 for
// anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ConfigFile {
public:
    static constexpr size_t kMaxLineBytes = 16u << 20;

    ConfigFile() = default;
    explicit ConfigFile(std::string path) : mPath(std::move(path)) {}
    virtual ~ConfigFile() = default;

    // Reads the whole file; throws CVDException on failure.
    virtual void Load();
    // Splits one line into key and value (both cleared first); true when the
    // line holds a usable pair.
    virtual bool SplitLine(const std::string& line, std::string& key, std::string& value);
    // SplitLine, then HandleKeyValue for a usable pair; true ends the reading.
    virtual bool ParseLine(const std::string& line);
    // The base answers true, so a plain ConfigFile stops after the first pair.
    virtual bool HandleKeyValue(const std::string& key, const std::string& value);

    const std::string& GetPath() const { return mPath; }

protected:
    // The last component of the path, for messages.
    std::string FileName() const;

    std::string mPath;
};

// Reader of the assistant's Assistant.cfg: "display_xfer_stats" switches the
// display of transfer statistics (on only for the value "true"); every other
// key is ignored and the whole file is read.
class AssistantConfigFile : public ConfigFile {
public:
    using ConfigFile::ConfigFile;
    ~AssistantConfigFile() override = default;

    bool HandleKeyValue(const std::string& key, const std::string& value) override;
};

// Reads the assistant's optional Assistant.cfg at `path`. A file that is not
// there (nothing at the path, not even a link) is no failure: 0. Any other
// failure to read it (not readable, a folder or a dangling link in its place,
// a line over the limit) answers the loader's code (1, 2 or 3, as above) with
// a readable reason in `error`; options read before the failure stay set.
[[nodiscard]] uint32_t LoadAssistantConfig(const std::string& path, std::string& error);
