\name{vector_kernel}
\alias{vector_kernel}
\title{The vector kernel of the engine}
\description{
The instruction set the engine's inner loops run on this processor: \code{"avx512"},
\code{"avx2"} or \code{"baseline"}. The results are the same bits whichever runs; the
environment variable \code{COLDIV_KERNEL} forces one, for measuring.
}
\usage{
vector_kernel()
}
\value{A character string.}
\examples{
vector_kernel()
}
