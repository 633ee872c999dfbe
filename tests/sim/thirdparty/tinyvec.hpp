// A small header-only C++ template library of the kind a kernel being ported pulls in: value
// vectors whose operators return new vectors, so every expression makes heap temporaries
// (std::vector, std::unique_ptr, std::function, std::string).
#ifndef QEL_TESTS_SIM_THIRDPARTY_TINYVEC_HPP_
#define QEL_TESTS_SIM_THIRDPARTY_TINYVEC_HPP_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tinyvec {

template <class T>
class Vec {
public:
    Vec() = default;
    explicit Vec(std::size_t n, T fill = T()) : data_(new std::vector<T>(n, fill)) {}
    Vec(const T* from, std::size_t n) : data_(new std::vector<T>(from, from + n)) {}
    Vec(const Vec& other) : data_(new std::vector<T>(*other.data_)) {}
    Vec(Vec&&) noexcept = default;
    Vec& operator=(Vec other)
    {
        std::swap(data_, other.data_);
        return *this;
    }

    std::size_t size() const { return data_ ? data_->size() : 0; }
    T operator[](std::size_t i) const { return (*data_)[i]; }
    T& operator[](std::size_t i) { return (*data_)[i]; }

    template <class F>
    Vec map(const Vec& other, F f) const
    {
        std::function<T(T, T)> op = f;
        Vec out(size());
        for (std::size_t i = 0; i < size(); ++i) {
            out[i] = op((*this)[i], other[i]);
        }
        return out;
    }

    std::string describe() const { return "Vec of " + std::to_string(size()) + " values"; }

private:
    std::unique_ptr<std::vector<T>> data_;
};

template <class T>
Vec<T> operator+(const Vec<T>& a, const Vec<T>& b)
{
    return a.map(b, [](T p, T q) { return p + q; });
}

template <class T>
Vec<T> operator*(const Vec<T>& a, const Vec<T>& b)
{
    return a.map(b, [](T p, T q) { return p * q; });
}

}  // namespace tinyvec

#endif  // QEL_TESTS_SIM_THIRDPARTY_TINYVEC_HPP_
