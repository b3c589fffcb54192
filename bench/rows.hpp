#pragma once
// A benchmark row: our figures against a reference's, run by run, as ratios
// (min/median/max) with a verdict that looks at the median and at the worst
// run. A row without data says so and fails: an empty list is no figure.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pallwick::bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {v.front(), median, v.back()};
}

// Pairs of the same run only; a run with a reference of zero has no ratio.
inline std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i)
        if (reference[i] > 0) out.push_back(ours[i] / reference[i]);
    return out;
}

// Prints the row; true when the median and the worst run both meet `goal`
// (a ratio that must not be exceeded).
inline bool ratio_row(const std::string& label, const char* unit, const std::vector<double>& ours,
                      const std::vector<double>& reference, const char* reference_name, double goal,
                      int runs_asked) {
    std::printf("%s\n", label.c_str());
    auto q = ratios(ours, reference);
    if (q.empty()) {
        std::printf("  keine Daten (%zu von %d Läufen gemessen, Referenz %zu): NICHT ERREICHT\n", ours.size(),
                    runs_asked, reference.size());
        return false;
    }
    auto o = spread(ours), r = spread(reference), s = spread(q);
    std::printf("  Pallwick %.1f / %.1f / %.1f %s, %s %.1f / %.1f / %.1f %s (min/median/max)\n", o.min, o.median,
                o.max, unit, reference_name, r.min, r.median, r.max, unit);
    bool met = s.median <= goal && s.max <= goal;
    std::printf("  Verhältnis %.2f× / %.2f× / %.2f× aus %zu von %d Läufen, Ziel ≤ %.2f× (Median und schlechtester "
                "Lauf): %s\n",
                s.min, s.median, s.max, q.size(), runs_asked, goal,
                met                   ? "erreicht"
                : s.median <= goal    ? "NICHT ERREICHT (nur im Median)"
                                      : "NICHT ERREICHT");
    // A run that gave no pair is a run without data, and a reason to doubt.
    if (static_cast<int>(q.size()) < runs_asked) {
        std::printf("  %d Läufe ohne Daten\n", runs_asked - static_cast<int>(q.size()));
        met = false;
    }
    return met;
}

// A row shown for the record, without a goal.
inline void info_row(const std::string& label, const char* unit, const std::vector<double>& ours,
                     const std::vector<double>& reference, const char* reference_name) {
    std::printf("%s\n", label.c_str());
    auto q = ratios(ours, reference);
    if (q.empty()) {
        std::printf("  keine Daten\n");
        return;
    }
    auto o = spread(ours), r = spread(reference), s = spread(q);
    std::printf("  Pallwick %.1f / %.1f / %.1f %s, %s %.1f / %.1f / %.1f %s, Verhältnis %.2f× / %.2f× / %.2f× "
                "(min/median/max)\n",
                o.min, o.median, o.max, unit, reference_name, r.min, r.median, r.max, unit, s.min, s.median, s.max);
}

}  // namespace pallwick::bench
