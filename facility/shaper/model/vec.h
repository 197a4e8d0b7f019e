// SPDX-License-Identifier: ISC
// A growable array of plain records, kept in memory from the C library:
// the tables of a whole side grow with the limits it holds, and the
// shaper has no C++ runtime to allocate from.  A failed allocation leaves
// the array as it was and marks it failed; its user then fails with
// ENOMEM.
#ifndef IPRATE_SHAPER_VEC_H
#define IPRATE_SHAPER_VEC_H

#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T> class vec {
	static_assert(std::is_trivially_copyable_v<T>, "vec holds plain records");
	// The most records an array holds.
	enum : int { max_records = 1 << 28 };

public:
	vec() = default;
	vec(const vec &) = delete;
	vec &operator=(const vec &) = delete;
	vec(vec &&o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_), failed_(o.failed_)
	{
		o.data_ = nullptr;
		o.size_ = o.cap_ = 0;
	}
	vec &operator=(vec &&o) noexcept
	{
		if (this != &o) {
			std::free(data_);
			data_ = o.data_;
			size_ = o.size_;
			cap_ = o.cap_;
			failed_ = o.failed_;
			o.data_ = nullptr;
			o.size_ = o.cap_ = 0;
		}
		return *this;
	}
	~vec() { std::free(data_); }

	bool push(const T &v)
	{
		if (!reserve(size_ + 1))
			return false;
		data_[size_++] = v;
		return true;
	}
	// Makes room for `n` records and zeroes them: the array then holds
	// exactly `n`.
	bool resize_zeroed(int n)
	{
		// A first allocation comes zeroed: the C library maps a large
		// one from pages the kernel zeroes as they are touched.
		if (data_ == nullptr && n > 0 && n <= max_records) {
			data_ = static_cast<T *>(
				std::calloc(static_cast<std::size_t>(n), sizeof(T)));
			if (data_ == nullptr) {
				failed_ = true;
				return false;
			}
			cap_ = size_ = n;
			return true;
		}
		if (n < 0 || !reserve(n))
			return false;
		if (n > 0)
			std::memset(static_cast<void *>(data_), 0,
				    sizeof(T) * static_cast<std::size_t>(n));
		size_ = n;
		return true;
	}
	bool reserve(int n)
	{
		if (n <= cap_)
			return true;
		if (n > max_records) {
			failed_ = true;
			return false;
		}
		int cap = cap_ == 0 ? 64 : cap_;
		while (cap < n)
			cap *= 2;
		auto *grown = static_cast<T *>(std::realloc(
			static_cast<void *>(data_), sizeof(T) * static_cast<std::size_t>(cap)));
		if (grown == nullptr) {
			failed_ = true;
			return false;
		}
		data_ = grown;
		cap_ = cap;
		return true;
	}
	// Adds the records of [first, last).
	bool append(const T *first, const T *last)
	{
		const auto n = static_cast<int>(last - first);
		if (n == 0)
			return true;
		if (!reserve(size_ + n))
			return false;
		std::memcpy(static_cast<void *>(data_ + size_), first,
			    sizeof(T) * static_cast<std::size_t>(n));
		size_ += n;
		return true;
	}
	bool append(const vec &other) { return append(other.begin(), other.end()); }
	void clear() { size_ = 0; }
	void pop() { --size_; }

	T &operator[](int i) { return data_[i]; }
	const T &operator[](int i) const { return data_[i]; }
	T *begin() { return data_; }
	T *end() { return data_ + size_; }
	const T *begin() const { return data_; }
	const T *end() const { return data_ + size_; }
	int size() const { return size_; }
	bool failed() const { return failed_; }

private:
	T *data_ = nullptr;
	int size_ = 0;
	int cap_ = 0;
	bool failed_ = false;
};

#endif
