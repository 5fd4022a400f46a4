# The worked example: three categories (rows) in two units (columns).
worked <- matrix(c(1, 2, 3, 4, 1, 2), ncol = 2,
                 dimnames = list(c("oak", "elm", "ash"), c("meadow", "forest")))

# coldiv-cli's results2.txt lines of the worked example (the fixed run, pairwise).
worked_lines <- c(
  paste0("0.479881637226771,0.159960545742257,1.09255983443905,0.0847183207010125,",
         "0.611111111111111,1.45914791702724,1,0.205663558811473,0.222222222222222,",
         "0.333333333333333,6,3"),
  paste0("0.440707626024586,0.146902542008195,1.16626448122564,0.142561557778826,",
         "0.571428571428571,1.37878349348618,1,0.205663558811473,0.285714285714286,",
         "0.428571428571429,7,3"))

line_order <- c("CompositeDiversityScaled", "CompositeDiversity", "RaoEquivalentNumber",
                "RaoQ", "GiniSimpson", "ShannonEntropyBits", "Prevalence",
                "MeanPairDistance", "Gini", "GiniCorrected", "ColumnTotal", "PositiveCount")

# The result's rows as the CLI writes them: every value to 15 significant digits, compared as
# the nearest doubles of those texts.
expect_matches_lines <- function(result, lines) {
  expect_equal(nrow(result), length(lines))
  for (u in seq_along(lines)) {
    fields <- as.numeric(strsplit(lines[[u]], ",")[[1]])
    ours <- as.numeric(sprintf("%.15g", unlist(result[u, line_order])))
    expect_identical(ours, fields, info = paste("unit", u))
  }
}

test_that("the pairwise numbers are coldiv-cli's, and both margins give them", {
  by_columns <- analyse(worked, MARGIN = 2, method = "pairwise")
  expect_identical(names(by_columns), c(
    "ColumnTotal", "PositiveCount", "Prevalence", "ShannonEntropyBits", "Gini",
    "GiniCorrected", "GiniSimpson", "RaoQ", "RaoEquivalentNumber", "MeanPairDistance",
    "CompositeDiversity", "CompositeDiversityScaled"))
  expect_identical(rownames(by_columns), c("meadow", "forest"))
  expect_type(by_columns$PositiveCount, "integer")
  expect_matches_lines(by_columns, worked_lines)
  expect_identical(analyse(t(worked), MARGIN = 1, method = "pairwise"), by_columns)
  expect_identical(analyse(as.data.frame(t(worked)), method = "pairwise"), by_columns)
})

test_that("a random table matches coldiv-cli's fixed run bit for bit", {
  cli <- Sys.getenv("COLDIV_CLI")
  skip_if(cli == "", "COLDIV_CLI names coldiv-cli (set by the project's CI)")
  set.seed(5)
  x <- matrix(rlnorm(60 * 9) * (runif(60 * 9) < 0.6), 60, 9)
  x[1:2, ] <- 5
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  rows <- apply(x, 1, function(row) paste(sprintf("%.17g", row), collapse = ","))
  writeBin(charToRaw(paste0(rows, "\r\n", collapse = "")), file.path(folder, "f3.txt"))
  expect_equal(system2(cli, c("--dir", shQuote(folder), "--quiet")), 0)
  lines <- strsplit(rawToChar(readBin(file.path(folder, "results2.txt"), "raw", 1e6)),
                    "\r\n", fixed = TRUE)[[1]]
  expect_matches_lines(analyse(x, MARGIN = 2, method = "pairwise"), lines)
})

test_that("the closed form agrees with the pairwise order and runs the same on any threads", {
  set.seed(7)
  x <- matrix(rpois(300 * 12, 3) * (runif(300 * 12) < 0.5), 300, 12)
  closed <- analyse(x, MARGIN = 2)
  pairwise <- analyse(x, MARGIN = 2, method = "pairwise")
  expect_equal(closed, pairwise, tolerance = 1e-11)
  expect_identical(analyse(x, MARGIN = 2, threads = 1), closed)
  expect_identical(analyse(x, MARGIN = 2, threads = 3), closed)
})

test_that("undefined statistics are NA with a warning, or an error under strict", {
  x <- cbind(good = c(1, 2, 3), empty = c(0, 0, 0))
  expect_warning(result <- analyse(x, MARGIN = 2), "unit \"empty\": NA where undefined")
  expect_true(is.na(result["empty", "RaoQ"]))
  expect_false(is.na(result["good", "RaoQ"]))
  expect_identical(result["empty", "PositiveCount"], 0L)
  err <- tryCatch(analyse(x, MARGIN = 2, strict = TRUE), error = identity)
  expect_s3_class(err, "coldiv_error")
  expect_s3_class(err, "coldiv_invalid_argument")
  expect_identical(err$unit, "empty")
  expect_identical(err$number, 5L)
  expect_match(conditionMessage(err), "^error 5: invalid argument: column 2 \\(\"empty\"\\)")
})

test_that("NA input is an error naming its cell, unless read as zero", {
  x <- worked
  x[2, 1] <- NA
  err <- tryCatch(analyse(x, MARGIN = 2), error = identity)
  expect_s3_class(err, "coldiv_invalid_argument")
  expect_match(conditionMessage(err), "x\\[2, 1\\]: NA or NaN is not a value")
  expect_identical(err$unit, "meadow")
  expect_identical(err$row, 2L)
  zeroed <- worked
  zeroed[2, 1] <- 0
  expect_identical(analyse(x, MARGIN = 2, na = "zero"), analyse(zeroed, MARGIN = 2))
  x[2, 1] <- Inf
  expect_error(analyse(x, MARGIN = 2, na = "zero"), class = "coldiv_invalid_argument")
})

test_that("what cannot be analysed is refused with its reason", {
  frame <- data.frame(site = c("a", "b"), oak = c(1, 2), stringsAsFactors = FALSE)
  expect_error(analyse(frame), class = "coldiv_type_mismatch")
  expect_error(analyse(worked, MARGIN = 3), "MARGIN must be 1")
  expect_error(analyse(worked, threads = 0), "threads must be")
  expect_error(analyse(worked, method = "fast"), "should be one of")
  expect_error(analyse(matrix(numeric(0), 0, 3), MARGIN = 2), class = "coldiv_error")
})

test_that("the statistics agree with vegan and ade4 on dune and BCI", {
  skip_if_not_installed("vegan")
  skip_if_not_installed("ade4")
  for (name in c("dune", "BCI")) {
    env <- new.env()
    data(list = name, package = "vegan", envir = env)
    sites <- as.matrix(env[[name]])  # sites as rows
    result <- analyse(sites)
    expect_equal(result$ShannonEntropyBits,
                 unname(vegan::diversity(sites, "shannon", base = 2)), tolerance = 1e-13)
    expect_equal(result$GiniSimpson, unname(vegan::diversity(sites, "simpson")),
                 tolerance = 1e-13)
    # ade4 halves the squared distance it is given: sqrt(2 (1 - cos)) gives 1 - cos.
    species <- t(sites)
    unit <- species / sqrt(rowSums(species^2))
    distance <- as.dist(sqrt(pmax(2 * (1 - unit %*% t(unit)), 0)))
    # Species with the same profile are at distance 0, which divc warns about.
    rao <- suppressWarnings(ade4::divc(as.data.frame(species), distance))$diversity
    expect_equal(result$RaoQ, rao, tolerance = 1e-9)
  }
})

test_that("a phyloseq table's taxa_are_rows settles the orientation", {
  # The class as phyloseq defines it: a matrix that says which way its taxa run.
  methods::setClass("otu_table", contains = "matrix",
                    representation(taxa_are_rows = "logical"), where = globalenv())
  on.exit(methods::removeClass("otu_table", where = globalenv()))
  taxa_as_rows <- methods::new("otu_table", worked, taxa_are_rows = TRUE)
  taxa_as_columns <- methods::new("otu_table", t(worked), taxa_are_rows = FALSE)
  expected <- analyse(worked, MARGIN = 2)
  expect_identical(analyse(taxa_as_rows), expected)
  expect_identical(analyse(taxa_as_columns, MARGIN = 2), expected)
})
