#include "runtime/config_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"

namespace {

constexpr int16_t kConfigTextModule = 40;
constexpr int16_t kCannotOpenText = 1;  // "Could not open configuration file '%s'."
constexpr int16_t kProblemText = 2;     // "Problem reading configuration file %s: %s."

constexpr uint32_t kCannotOpen = 1;
constexpr uint32_t kReadProblem = 2;
constexpr uint32_t kUnexpected = 3;

constexpr char kNoLineEnd = '\xFF';

// The message of a module-40 text formatted into at most 256 bytes.
template <typename... Args>
std::string ConfigMessage(int16_t index, const char* fallbackFormat, Args... args)
{
    char text[256] = "";
    FormatModuleStringN(text, kConfigTextModule, index, sizeof text, args...);
    if (text[0] == '\0') std::snprintf(text, sizeof text, fallbackFormat, args...);
    return text;
}

// Bytes taken from the file at a time: lines are found block by block, not
// byte by byte.
constexpr std::size_t kBlockBytes = 64 * 1024;

// The line end of the file: LF for LF and CR LF files, CR for CR-only files,
// 0xFF (so normally one line) for a file without either. Reads past the line
// end; the caller goes back to the start.
char FindDelimiter(std::streambuf& buffer)
{
    std::vector<char> block(kBlockBytes);
    for (;;) {
        const std::streamsize got = buffer.sgetn(block.data(), static_cast<std::streamsize>(block.size()));
        if (got <= 0) return kNoLineEnd;
        const auto end = block.begin() + got;
        const auto found = std::find_if(block.begin(), end, [](char c) { return c == '\n' || c == '\r'; });
        if (found == end) continue;
        if (*found == '\n') return '\n';
        const bool lf = found + 1 != end ? found[1] == '\n' : buffer.sgetc() == '\n';
        return lf ? '\n' : '\r';
    }
}

// Reads up to the delimiter (not kept); false at the end of the file. A line
// longer than ConfigFile::kMaxLineBytes throws std::length_error. `block` is
// the working space (kept between calls).
bool ReadLine(std::istream& in, char delimiter, std::string& line, std::vector<char>& block)
{
    line.clear();
    bool any = false;
    block.resize(kBlockBytes + 1);
    for (;;) {
        // Stops after the delimiter, at the end of the file, or with the
        // block full (failbit alone).
        in.getline(block.data(), static_cast<std::streamsize>(block.size()), delimiter);
        std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got > 0) any = true;
        const bool ended = !in.fail() && !in.eof();  // the delimiter was taken
        if (ended) --got;
        if (got > ConfigFile::kMaxLineBytes - line.size()) throw std::length_error("line too long");
        line.append(block.data(), got);
        if (ended || in.eof() || in.bad() || got == 0) return any;
        in.clear();  // a full block: the line goes on
    }
}

void RemoveChars(std::string& text, const char* chars)
{
    std::erase_if(text, [chars](char c) { return std::char_traits<char>::find(chars, 3, c) != nullptr; });
}

std::string AsciiLowered(std::string text)
{
    StdStrToLower(text);
    return text;
}

}  // namespace

std::string ConfigFile::FileName() const
{
    size_t end = mPath.find_last_not_of('/');
    if (end == std::string::npos) return mPath;
    size_t slash = mPath.rfind('/', end);
    return slash == std::string::npos ? mPath : mPath.substr(slash + 1);
}

void ConfigFile::Load()
{
    const std::string name = FileName();
    try {
        std::error_code ignored;
        std::ifstream in;
        if (!std::filesystem::is_directory(mPath, ignored)) in.open(mPath, std::ios::binary);
        if (!in.is_open())
            throw CVDException(ConfigMessage(kCannotOpenText, "Could not open configuration file '%s'.", name.c_str()),
                               kCannotOpen);

        std::streambuf& buffer = *in.rdbuf();
        const char delimiter = FindDelimiter(buffer);
        if (buffer.pubseekpos(0, std::ios::in) != std::streampos(0))
            throw std::runtime_error("cannot go back to the start of the file");

        std::string line;
        std::vector<char> block;
        while (ReadLine(in, delimiter, line, block))
            if (ParseLine(line)) break;
    } catch (const CVDException&) {
        throw;
    } catch (const std::exception& e) {
        throw CVDException(
            ConfigMessage(kProblemText, "Problem reading configuration file %s: %s.", name.c_str(), e.what()),
            kReadProblem);
    } catch (...) {
        throw CVDException(std::string(), kUnexpected);
    }
}

bool ConfigFile::SplitLine(const std::string& line, std::string& key, std::string& value)
{
    key.clear();
    value.clear();

    std::string text = line.substr(0, line.find("%%"));
    RemoveChars(text, "\n\t\r");
    const size_t equals = text.find('=');
    if (text.empty() || equals == std::string::npos) return false;

    key = AsciiLowered(text.substr(0, equals));
    std::erase(key, ' ');

    const size_t first = text.find_first_not_of(' ', equals + 1);
    if (first != std::string::npos) value = text.substr(first, text.find_last_not_of(' ') - first + 1);

    const std::string lowered = AsciiLowered(value);
    if (lowered == "true" || lowered == "false") value = lowered;
    return !value.empty();
}

bool ConfigFile::ParseLine(const std::string& line)
{
    std::string key, value;
    return SplitLine(line, key, value) && HandleKeyValue(key, value);
}

bool ConfigFile::HandleKeyValue(const std::string&, const std::string&)
{
    return true;
}

bool AssistantConfigFile::HandleKeyValue(const std::string& key, const std::string& value)
{
    if (key == "display_xfer_stats") tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(value == "true");
    return false;
}

uint32_t LoadAssistantConfig(const std::string& path, std::string& error)
{
    error.clear();
    std::error_code ignored;
    if (std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::not_found)
        return 0;  // the file is optional
    try {
        AssistantConfigFile(path).Load();
        return 0;
    } catch (const CVDException& e) {
        error = e.GetMessage().empty() ? "Could not read " + path : e.GetMessage();
        return e.GetCode() != 0 ? e.GetCode() : kUnexpected;
    }
}
