// A Scilab host of quarvel: links libquarvel.so, smooths Brownlee's stack
// loss against its three predictors with quarveldll, prints the fitted values
// and shows how a bad input is reported.
//
//   scilab-cli -nb -quit -f examples/scilab/stackloss.sce -args LIBRARY DATA
//
// LIBRARY is the path of libquarvel.so (default ./libquarvel.so), DATA that of
// stackloss.csv (default examples/data/stackloss.csv).
//
// Scilab's call passes every argument as a double array by address, which is
// what quarveldll takes: counts as doubles, and a Scilab matrix of n rows and
// p columns is stored column by column, which is the entry's predictor-major
// layout, so the data go in as they are.  An argument that the entry writes is
// named after "out" by its size (a new array) or by its position alone (an
// input array written back: the new points and the error code).
//
// Every number is printed with 17 significant digits, enough to read the same
// double back; the lines from "job" to "end" hold the data passed and what
// came back, in a form that a test compares with a C host.

function value = argument_or(k, default)
    // The k-th word after -args on the command line, or default.
    words = sciargs();
    at = find(words == "-args");
    if at <> [] & size(words, "*") >= at(1) + k then
        value = words(at(1) + k);
    else
        value = default;
    end
endfunction

function print_column(v)
    for i = 1:size(v, "*")
        mprintf("%.17g\n", v(i));
    end
endfunction

function [fitted, predicted, points, status] = smooth(x, y, z)
    // One call of quarveldll: x is n by p, y n by 1, z the m by p new points
    // (m at least 1: Scilab's call cannot return an empty array).
    n = size(x, 1); p = size(x, 2); m = size(z, 1);
    [fitted, predicted, points, status] = call("quarveldll", ..
        x, 1, "d", y, 2, "d", n, 3, "d", p, 4, "d", z, 7, "d", m, 8, "d", ..
        0, 9, "d", 1, 10, "d", 0, 11, "d", 0, 12, "d", ..
        "out", [n, 1], 5, "d", [m, 1], 6, "d", 7, 12);
endfunction

library = argument_or(1, "./libquarvel.so");
data_file = argument_or(2, "examples/data/stackloss.csv");

entry = link(library, "quarveldll", "c");
table = csvRead(data_file, ",", ".", "double", [], [], [], 1);
y = table(:, 1);         // stack loss (tenths of a percent of the ammonia lost)
x = table(:, 2:4);       // air flow, cooling water temperature, acid concentration
// New points: the first five runs with every setting raised by half a unit.
z = x(1:5, :) + 0.5;
n = size(x, 1); p = size(x, 2); m = size(z, 1);

[fitted, predicted, points, status] = smooth(x, y, z);

mprintf("job\n%d %d %d\n", n, p, m);
for i = 1:n
    mprintf("%.17g %.17g %.17g %.17g\n", x(i, 1), x(i, 2), x(i, 3), y(i));
end
for i = 1:m
    mprintf("%.17g %.17g %.17g\n", z(i, 1), z(i, 2), z(i, 3));
end
mprintf("error %.17g\nfitted\n", status);
print_column(fitted);
mprintf("predicted\n");
print_column(predicted);
mprintf("points\n");
for i = 1:m
    mprintf("%.17g %.17g %.17g\n", points(i, 1), points(i, 2), points(i, 3));
end
mprintf("end\n\n");

mprintf("stack loss of the %d runs, observed and smoothed (span 0.75, local lines):\n", n);
for i = 1:n
    mprintf("  run %2d: %4.1f  %7.3f\n", i, y(i), fitted(i));
end

// A bad input: a response that is not a number.  The entry writes its status
// (7) to the error code and leaves the outputs alone.
bad_y = y;
bad_y(3) = %nan;
[bad_fitted, bad_predicted, bad_points, bad_status] = smooth(x, bad_y, z);
mprintf("a NaN in y gives status %d\n", bad_status);

ulink(entry);
