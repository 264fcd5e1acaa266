// Proves that the ONNX Runtime headers and the shipped library fit together.
#include <array>
#include <string>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

// Loads a small model from the fixture directory, runs it once on the CPU over four floats, and
// checks the values and shape that come back. The expected numbers follow y = 2x + 1, so -2 gives
// -3; all of them are exact in float, which allows plain equality.
TEST(RuntimeSmoke, RunsAGeneratedModel) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    const std::string path = std::string(NUVRA_FIXTURE_ROOT) + "/runtime/affine.onnx";
    Ort::Session session(env, path.c_str(), options);

    std::array<float, 4> x{0.0f, 1.0f, -2.0f, 0.5f};
    std::array<int64_t, 2> shape{1, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the storage of x instead of copying it, so x must stay alive until Run
    // returns.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    const char* inNames[] = {"x"};
    const char* outNames[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, inNames, &input, 1, outNames, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], 3.0f);
    EXPECT_EQ(y[2], -3.0f);
    EXPECT_EQ(y[3], 2.0f);
    EXPECT_EQ(outputs[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 4}));
}
