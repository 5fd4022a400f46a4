\name{analyse}
\alias{analyse}
\alias{coldiv}
\title{Twelve diversity and dispersion statistics of every unit}
\description{
For every unit (a site, sample or community) of a numeric matrix, the twelve statistics of
the coldiv engine: how the unit's mass is spread over the categories (species, classes), and
how different the categories that hold it are.
}
\usage{
analyse(x, MARGIN = 1, method = c("closed-form", "pairwise"), strict = FALSE,
        threads = NULL, na = c("error", "zero"))
}
\arguments{
  \item{x}{a numeric matrix, a data.frame of numeric columns, or a phyloseq object (or its
    \code{otu_table}), whose \code{taxa_are_rows} then settles the orientation.}
  \item{MARGIN}{\code{1}: each row of \code{x} is a unit and each column a category, as in
    \code{vegan::diversity} (sites as rows); \code{2}: each column is a unit, as
    \code{ade4::divc} and \code{coldiv-cli} read a table.}
  \item{method}{\code{"closed-form"} (the default): the pair statistics through their
    algebraic forms around each unit's centre, in O(n C min(n, C)) time and accurate to about
    the last bit; \code{"pairwise"}: over every pair of categories in one fixed order, bit for
    bit the numbers of \code{coldiv-cli}'s fixed run on the same matrix.}
  \item{strict}{\code{FALSE}: a statistic that is undefined for a unit is \code{NA} (and so is
    what depends on it), with a warning naming the unit and the reason; \code{TRUE}: the first
    one stops with an error.}
  \item{threads}{threads to use; \code{NULL} uses every core. The results never depend on it.}
  \item{na}{\code{"error"}: an \code{NA} or \code{NaN} value is an error naming its cell;
    \code{"zero"}: it is read as 0. Infinite values are always an error.}
}
\details{
Below, a unit is a vector \eqn{x} of \eqn{n} values (one per category), \eqn{T} its total,
\eqn{p_r = x_r / T} its shares (negative shares counted as 0), \eqn{m} the number of
categories with \eqn{x_r > 0}, and \eqn{s_{rk}} the cosine similarity of categories \eqn{r}
and \eqn{k} over all units of \code{x} (0 for a category of zeros). A pair of categories
qualifies when both hold a positive share, and \eqn{P = m(m-1)/2} is the number of such pairs.

\describe{
  \item{ColumnTotal}{\eqn{T = \sum_r x_r}.}
  \item{PositiveCount}{\eqn{m}.}
  \item{Prevalence}{\eqn{m / n}.}
  \item{ShannonEntropyBits}{\eqn{H = -\sum_{p_r > 0} p_r \log_2 p_r}.}
  \item{Gini}{\eqn{G = \sum_k (2k - n - 1) a_k / (n T)} over the values sorted ascending
    (\eqn{k} from 1).}
  \item{GiniCorrected}{\eqn{G n / (n - 1)}.}
  \item{GiniSimpson}{\eqn{2 \sum_{r < k} p_r p_k}.}
  \item{RaoQ}{\eqn{Q = 2 \sum_{r < k} p_r p_k (1 - s_{rk})} over qualifying pairs.}
  \item{RaoEquivalentNumber}{\eqn{1 / (1 - Q)}.}
  \item{MeanPairDistance}{\eqn{D = \sum (1 - s_{rk}) / P} over qualifying pairs.}
  \item{CompositeDiversity}{\eqn{W = \sum ((1 - G)(1 - s_{rk})) (m / n) / P} over qualifying
    pairs.}
  \item{CompositeDiversityScaled}{\eqn{W n}.}
}

With the units as rows (\code{MARGIN = 1}, vegan's layout) and no negative values,
ShannonEntropyBits is \code{vegan::diversity(x, "shannon", base = 2)}, GiniSimpson is
\code{vegan::diversity(x, "simpson")}, and RaoQ is \code{ade4::divc(as.data.frame(t(x)), d)}
with \code{d} the distance \eqn{\sqrt{2 (1 - s)}} between the categories (\code{divc} halves
the squared distance it is given). Because the distance between categories is taken over all
units, RaoQ, MeanPairDistance and the composite index of a unit depend on which other units
are in \code{x}; the other statistics do not.

A statistic is undefined for a unit when its total is not positive, when fewer than two
categories are positive, when there is a single category, when RaoQ is exactly 1, or when a
value exceeds the decimal type of \code{coldiv-cli}'s results (about 7.9e28).
}
\value{
A data.frame with one row per unit (row names from the units' names) and the twelve
statistics as columns, in the order ColumnTotal, PositiveCount, Prevalence,
ShannonEntropyBits, Gini, GiniCorrected, GiniSimpson, RaoQ, RaoEquivalentNumber,
MeanPairDistance, CompositeDiversity, CompositeDiversityScaled; PositiveCount is an integer
column, the others are the engine's doubles, unrounded.
}
\section{Errors}{
Errors are conditions of class \code{coldiv_error} and of a class for their kind, such as
\code{coldiv_invalid_argument}, \code{coldiv_division_by_zero}, \code{coldiv_overflow} or
\code{coldiv_type_mismatch}, carrying \code{kind}, \code{number}, \code{unit} (its name, or
its position) and \code{row}, with \code{coldiv-cli}'s message. Ctrl-C stops a long analysis
within a fraction of a second.
}
\seealso{\code{\link{vector_kernel}}}
\examples{
x <- matrix(c(1, 2, 3, 4, 1, 2), ncol = 2,
            dimnames = list(c("oak", "elm", "ash"), c("meadow", "forest")))
analyse(x, MARGIN = 2)

if (requireNamespace("vegan", quietly = TRUE)) {
  data(dune, package = "vegan")
  stats <- analyse(dune, threads = 2)    # sites as rows, as vegan holds them
  head(stats[, c("ShannonEntropyBits", "GiniSimpson", "RaoQ")])
  all.equal(stats$ShannonEntropyBits, unname(vegan::diversity(dune, "shannon", base = 2)))
}
}
