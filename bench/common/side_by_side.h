// A side-by-side measurement of our code and its peer: runs alternate (the
// peer goes first every other run), each run yields a throughput, and the
// summary gives the peer, the goal, min/median/max of each side and the ratio
// of every run. Header-only: the benches build without the tests' helpers.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sidebyside {

struct Side {
    std::string name;
    std::function<double()> run;  // one run's throughput, higher is better
};

inline void print_spread(const char* label, std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    std::printf("  %-6s min %10.3f  median %10.3f  max %10.3f %s\n", label, values.front(),
                values[values.size() / 2], values.back(), unit);
}

// Ratios are ours / peer; returns the median ratio. A goal of 0: a row for
// information.
inline double compare(const char* what, const Side& ours, const Side& peer, const char* unit, double goal, int runs) {
    std::printf("%s\n  ours: %s\n  peer: %s\n", what, ours.name.c_str(), peer.name.c_str());
    if (goal > 0) std::printf("  goal: ours >= %.2fx the peer\n", goal);
    else std::printf("  goal: none, for information\n");
    std::vector<double> a, b, ratios;
    for (int i = 0; i < runs; ++i) {
        double x = 0, y = 0;
        if (i % 2 == 0) {
            x = ours.run();
            y = peer.run();
        } else {
            y = peer.run();
            x = ours.run();
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(y > 0 ? x / y : 0);
        std::printf("  run %2d (%s first): ours %10.3f  peer %10.3f %s  ratio %.2f\n", i + 1, i % 2 == 0 ? "ours" : "peer",
                    x, y, unit, ratios.back());
    }
    print_spread("ours", a, unit);
    print_spread("peer", b, unit);
    print_spread("ratio", ratios, "");
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    if (goal > 0) std::printf("  median ratio %.2f: goal %s\n\n", median, median >= goal ? "met" : "NOT met");
    else std::printf("  median ratio %.2f\n\n", median);
    return median;
}

}  // namespace sidebyside
