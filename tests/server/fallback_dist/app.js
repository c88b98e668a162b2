document.getElementById("react-root").textContent = "Lumora";
