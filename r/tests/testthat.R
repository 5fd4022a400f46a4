library(testthat)
library(coldiv)

test_check("coldiv")
