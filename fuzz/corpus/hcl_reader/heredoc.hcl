h = <<EOF
line
EOF
k = <<-END
    a
      b
    END
o = { a = 1, b = [ {c = 2} ] }
res "t" "n" { s = "\U0001F600\t" }
