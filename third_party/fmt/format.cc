// {fmt}'s compiled part, built once here instead of expanded in every translation unit
// (FMT_HEADER_ONLY costs seconds of compile per file). Debian ships the headers and a shared
// library only; linking this statically keeps tessra's start-up free of extra libraries.
// These are the explicit instantiations of fmt 9.1's own src/format.cc.
#include <fmt/format-inl.h>

// Another {fmt} may need other instantiations: a missing one would only show as a link error
// in some program, or not at all until a format needs it.
static_assert(FMT_VERSION / 100 == 901,
              "the instantiations below were copied from src/format.cc of fmt 9.1; copy them "
              "again from the src/format.cc of the {fmt} version now installed");

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
