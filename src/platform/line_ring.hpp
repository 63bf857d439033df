#pragma once
// The last N lines of a child's output, oldest first, in room reserved once:
// once full, each new line replaces the oldest.
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class LineRing {
public:
    explicit LineRing(std::size_t capacity) : capacity_(capacity) { lines_.reserve(capacity); }

    void push(std::string line) {
        if (capacity_ == 0) return;
        if (lines_.size() < capacity_) {
            lines_.push_back(std::move(line));
            return;
        }
        lines_[head_] = std::move(line);
        head_ = (head_ + 1) % capacity_;
    }
    std::vector<std::string> copy() const {
        std::vector<std::string> out;
        out.reserve(lines_.size());
        for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back(lines_[(head_ + i) % lines_.size()]);
        return out;
    }
    std::size_t size() const { return lines_.size(); }

private:
    std::size_t capacity_;
    std::vector<std::string> lines_;
    std::size_t head_ = 0; // index of the oldest once full
};

} // namespace platform
