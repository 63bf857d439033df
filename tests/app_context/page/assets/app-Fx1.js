console.log("fixture page");
