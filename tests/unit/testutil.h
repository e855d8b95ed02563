/*
 * testutil.h --
 *
 *	Helpers shared by the unit tests: byte buffers, a scratch directory
 *	that removes itself, and the Python tools under tests/tools.
 */
#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes
BytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

inline void
WriteFile(const std::string &path, const Bytes &data)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(data.data()),
	    static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good()) << path;
}

inline Bytes
ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/* A fresh directory under the system's temporary folder, removed at the end. */
class ScratchDir {
public:
    ScratchDir() {
	std::string pattern =
		(std::filesystem::temp_directory_path() / "larkspur-unit-XXXXXX").string();
	if (mkdtemp(pattern.data()) != nullptr) {
	    path_ = pattern;
	}
    }
    ~ScratchDir() {
	std::error_code ignored;
	if (!path_.empty()) {
	    std::filesystem::remove_all(path_, ignored);
	}
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string File(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

/* Runs tests/tools/<script> with Python; returns its exit status. */
inline int
RunPythonTool(const std::string &script, const std::vector<std::string> &args)
{
    const char *python = std::getenv("PYTHON3");
    std::string command = "'" + std::string(python && *python ? python : PYTHON3) + "' '"
	    + TEST_SOURCE_DIR + "/tools/" + script + "'";
    for (const std::string &arg : args) {
	command += " '" + arg + "'";
    }
    return std::system(command.c_str());
}

/* Deterministic pseudo-random bytes (xorshift), the same on every run. */
class TestRandom {
public:
    explicit TestRandom(uint32_t seed) : state_(seed ? seed : 1) {}
    uint32_t Next() {
	state_ ^= state_ << 13;
	state_ ^= state_ >> 17;
	state_ ^= state_ << 5;
	return state_;
    }
    uint32_t Below(uint32_t limit) { return Next() % limit; }
private:
    uint32_t state_;
};

#endif /* TESTUTIL_H */
