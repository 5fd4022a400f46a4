# A condition of class coldiv_<kind> and coldiv_error, carrying what the engine said.
coldiv_condition <- function(error, unit_names, call) {
  kind_class <- paste0("coldiv_", gsub("[^a-z]+", "_", error$kind))
  unit <- if (is.na(error$unit)) NULL else error$unit
  structure(
    class = c(kind_class, "coldiv_error", "error", "condition"),
    list(
      message = error$message,
      call = call,
      kind = error$kind,
      number = error$number,
      unit = if (is.null(unit)) NULL else if (length(unit_names)) unit_names[[unit]] else unit,
      row = if (length(error$rows)) error$rows else NULL
    )
  )
}

# The matrix and which way its units run, from what the caller passed.
as_units <- function(x, MARGIN, call) {
  if (methods::is(x, "phyloseq")) x <- methods::slot(x, "otu_table")
  if (methods::is(x, "otu_table")) {
    # phyloseq says which way its taxa run; the units are the other way.
    MARGIN <- if (isTRUE(methods::slot(x, "taxa_are_rows"))) 2L else 1L
    x <- methods::slot(x, ".Data")
  }
  if (is.data.frame(x)) {
    numeric <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (!all(numeric)) {
      first <- which(!numeric)[[1]]
      error <- list(kind = "type mismatch", number = 13L,
                    where = sprintf("column %d (\"%s\")", first, names(x)[[first]]),
                    detail = sprintf("its type %s is not numeric", class(x[[first]])[[1]]),
                    unit = NA_integer_, rows = integer(0))
      error$message <- sprintf("error 13: type mismatch: %s: %s", error$where, error$detail)
      stop(coldiv_condition(error, character(0), call))
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("x must be a numeric matrix, a data.frame of numeric columns or a phyloseq object",
         call. = FALSE)
  }
  storage.mode(x) <- "double"
  list(x = x, MARGIN = MARGIN)
}

analyse <- function(x, MARGIN = 1, method = c("closed-form", "pairwise"), strict = FALSE,
                    threads = NULL, na = c("error", "zero")) {
  call <- match.call()
  method <- match.arg(method)
  na <- match.arg(na)
  if (!(identical(MARGIN, 1) || identical(MARGIN, 2) || identical(MARGIN, 1L) ||
        identical(MARGIN, 2L))) {
    stop("MARGIN must be 1 (each row a unit) or 2 (each column a unit)", call. = FALSE)
  }
  if (!is.null(threads) && !(is.numeric(threads) && length(threads) == 1 &&
                             threads == round(threads) && threads >= 1 && threads <= 1024)) {
    stop("threads must be a whole number from 1 to 1024, or NULL for every core", call. = FALSE)
  }
  if (!(is.logical(strict) && length(strict) == 1 && !is.na(strict))) {
    stop("strict must be TRUE or FALSE", call. = FALSE)
  }
  units <- as_units(x, as.integer(MARGIN), call)
  x <- units$x
  units_are_rows <- units$MARGIN == 1L
  unit_names <- if (units_are_rows) rownames(x) else colnames(x)
  if (is.null(unit_names)) unit_names <- character(0)
  result <- .coldiv_analyse(x, units_are_rows, unit_names, method, strict,
                            if (is.null(threads)) 0L else as.integer(threads), na == "zero")
  if (!is.null(result$error)) stop(coldiv_condition(result$error, unit_names, call))
  for (marked in result$undefined) {
    unit <- if (length(unit_names)) sprintf("\"%s\"", unit_names[[marked$unit]]) else marked$unit
    warning(sprintf("unit %s: NA where undefined: %s", unit, marked$reasons), call. = FALSE)
  }
  frame <- as.data.frame(result$statistics, stringsAsFactors = FALSE, optional = TRUE)
  if (length(unit_names)) {
    rownames(frame) <- make.unique(unit_names)
  }
  frame
}

vector_kernel <- function() .coldiv_kernel()
