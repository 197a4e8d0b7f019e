// SPDX-License-Identifier: ISC
// A scratch folder, removed with everything in it.
#ifndef IPRATE_TESTS_TEMP_DIR_H
#define IPRATE_TESTS_TEMP_DIR_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// Creates a uniquely named folder under the system's temporary directory and ties its life to the
// object, with helpers that take names relative to it.
class temp_dir {
public:
	temp_dir()
	{
		std::string pattern =
			(std::filesystem::temp_directory_path() / "iprate.XXXXXX").string();
		// mkdtemp overwrites the X's in place, hence the mutable string.
		root_ = mkdtemp(pattern.data());
	}
	// A copy would share the folder, and the first destructor would delete it under the other.
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	~temp_dir() { std::filesystem::remove_all(root_); }

	std::string path(const std::string &name) const { return (root_ / name).string(); }

	void write(const std::string &name, const std::string &text) const
	{
		// The temporary stream closes at the end of the statement, so the text can be read back at
		// once.
		std::ofstream(path(name), std::ios::binary) << text;
	}

	// The file's text; "(missing)" when there is no such file.
	std::string read(const std::string &name) const
	{
		std::ifstream in(path(name), std::ios::binary);
		if (!in)
			return "(missing)";
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	std::size_t lines(const std::string &name) const
	{
		const std::string text = read(name);
		// An unfinished last line is not counted: "a\nb" gives 1.
		return text == "(missing)" ? 0
					   : static_cast<std::size_t>(
						     std::count(text.begin(), text.end(), '\n'));
	}

	// What the folder holds, sorted, separated by blanks.
	std::string names() const
	{
		std::vector<std::string> all;
		for (const auto &entry : std::filesystem::directory_iterator(root_))
			all.push_back(entry.path().filename().string());
		// directory_iterator promises no order.
		std::sort(all.begin(), all.end());
		std::string joined;
		for (const std::string &n : all)
			joined += (joined.empty() ? "" : " ") + n;
		return joined;
	}

private:
	std::filesystem::path root_;
};

#endif
